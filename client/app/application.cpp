#include "client/app/application.h"

#include <cstdio>
#include <cstdlib>

#include "client/app/start_options.h"
#include "client/gtk/glib_log.h"
#include "client/gtk/object_ptr.h"
#include "client/gtk/signal.h"
#include "client/stream/session_threads.h"
#include "core/support/log.h"

namespace lumivar::client::app {

namespace {
constexpr std::string_view kLog = "lumivar_client::app";
}  // namespace

int run_window_application(std::vector<std::string> args, StartupServices services) {
  gtk::route_glib_log();
  // Without arguments GLib has no program name; this one names the window
  // class and the accessibility tree's application.
  g_set_prgname("lumivar");
  const GApplicationFlags flags = requested_scene() ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
  auto app = gtk::adopt(adw_application_new(kApplicationId, flags));

  bool identity_failed = false;
  gtk::connect(app.get(), "activate", [&args, &services, &identity_failed](AdwApplication* self) {
    if (!build_ui(self, args, services)) {
      identity_failed = true;
      g_application_quit(G_APPLICATION(self));
    }
  });
  // No session thread may outlive the application into static destruction.
  bool sessions_ended = true;
  gtk::connect(app.get(), "shutdown", [&sessions_ended](AdwApplication*) {
    sessions_ended = stream::stop_session_threads(kSessionEndBound);
  });
  const int status = g_application_run(G_APPLICATION(app.get()), 0, nullptr);
  app.reset();
  const int result = identity_failed ? 1 : status;
  if (!sessions_ended) {
    log::warn(kLog, "a session thread is still running — leaving without cleanup");
    std::fflush(nullptr);
    std::_Exit(result);
  }
  return result;
}

}  // namespace lumivar::client::app
