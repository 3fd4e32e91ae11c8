#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "client/app/application.h"

namespace lumivar::client::app {
namespace {

using testing::AppFixture;

// The whole window road in this process: the application run with no
// arguments, start-up on "activate", and the exit status.
class Application : public AppFixture {};

TEST_F(Application, IdentityFailureEndsTheRunWithStatusOne) {
  identity_error_ = AppError("HOME unset", AppError("environment variable not found"));
  EXPECT_EQ(run_window_application({"lumivar"}, services()), 1);
  EXPECT_EQ(identity_loads_, 1);
  EXPECT_EQ(gamepad_starts_, 0);
  EXPECT_EQ(events_with("client identity: HOME unset: environment variable not found").size(), 1u);
}

TEST_F(Application, RunsUntilItsLastWindowCloses) {
  // Close the window once it is shown; the run then returns 0.
  const guint closer = g_timeout_add(100, [](gpointer) -> gboolean {
    for (GList* l = gtk_window_list_toplevels(); l != nullptr; l = g_list_delete_link(l, l)) {
      if (ADW_IS_APPLICATION_WINDOW(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data))) {
        gtk_window_close(GTK_WINDOW(l->data));
      }
    }
    return G_SOURCE_CONTINUE;
  }, nullptr);
  EXPECT_EQ(run_window_application({"lumivar", "--gapplication-service", "--help"}, services()), 0)
      << "GTK never sees the arguments";
  g_source_remove(closer);
  EXPECT_EQ(identity_loads_, 1);
  EXPECT_EQ(discovery_spawns_, 1);
}

}  // namespace
}  // namespace lumivar::client::app
