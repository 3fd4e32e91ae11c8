#include "client/app/application.h"

#include "client/app/start_options.h"
#include "client/gtk/glib_log.h"
#include "client/gtk/object_ptr.h"
#include "client/gtk/signal.h"

namespace lumivar::client::app {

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
  const int status = g_application_run(G_APPLICATION(app.get()), 0, nullptr);
  app.reset();
  return identity_failed ? 1 : status;
}

}  // namespace lumivar::client::app
