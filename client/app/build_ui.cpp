#include "client/app/build_ui.h"

#include <format>
#include <map>
#include <memory>

#include "client/app/start_options.h"
#include "client/discovery/discovery.h"
#include "client/gtk/signal.h"
#include "client/gtk/main_loop_receiver.h"
#include "client/hosts/discovered_hosts.h"
#include "client/hosts/hosts_page.h"
#include "client/hosts/manual_entry.h"
#include "client/hosts/saved_hosts.h"
#include "client/identity_store.h"
#include "client/preferences/open_preferences.h"
#include "client/scenes/shot_scene.h"
#include "client/speed_test/speed_test_dialog.h"
#include "client/trust/connect_to_host.h"
#include "client/trust/pin_dialog.h"
#include "core/support/log.h"

namespace lumivar::client::app {

namespace {

constexpr std::string_view kLog = "lumivar_client::app";

using window::AppState;
using window::AppStatePtr;

struct Shell {
  gtk::ObjectPtr<AdwApplicationWindow> window;
  gtk::ObjectPtr<AdwNavigationView> nav_view;
  gtk::ObjectPtr<AdwToastOverlay> toast_overlay;
};

// The window around the navigation view, wrapped in the toast overlay.
Shell make_shell(AdwApplication* app) {
  Shell s;
  s.nav_view = gtk::retain(ADW_NAVIGATION_VIEW(adw_navigation_view_new()));
  s.toast_overlay = gtk::retain(ADW_TOAST_OVERLAY(adw_toast_overlay_new()));
  adw_toast_overlay_set_child(s.toast_overlay.get(), GTK_WIDGET(s.nav_view.get()));
  s.window = gtk::retain(ADW_APPLICATION_WINDOW(adw_application_window_new(GTK_APPLICATION(app))));
  gtk_window_set_title(GTK_WINDOW(s.window.get()), "Lumivar");
  gtk_window_set_default_size(GTK_WINDOW(s.window.get()), 1100, 720);
  adw_application_window_set_content(s.window.get(), GTK_WIDGET(s.toast_overlay.get()));
  return s;
}

// The state holds the window's widgets and their handlers hold the state.
// GTK only drops its own reference when a window is destroyed, so once ours
// has left the application its content is taken out and disposed: the
// widgets let go of their children and handlers, and those of their
// references to the state. (From the next turn of the loop, after GTK has
// finished destroying the window; the state keeps its emptied widgets until
// it goes.) Dialogs still open go with the window itself: closing them here
// trips libadwaita's focus handling in a window being destroyed.
//
// The toast overlay only gives up its child and is disposed once, when its
// last reference goes: its dispose frees the toasts still queued but leaves
// them in the queue, so a second dispose would dismiss and free them again.
// Nor does it hold anything of the state, and a toast a late task adds to it
// finds it whole.
void release_when_removed(AdwApplication* app, const AppStatePtr& state) {
  auto id = std::make_shared<gulong>(0);
  *id = gtk::connect(app, "window-removed", [id, weak = std::weak_ptr<AppState>(state),
                                             ours = state->window.get()](GtkApplication* self, GtkWindow* removed) {
    if (GTK_WINDOW(ours) != removed) return;
    g_signal_handler_disconnect(self, *id);  // frees this closure once it returns
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          if (auto s = static_cast<std::weak_ptr<AppState>*>(data)->lock()) {
            adw_application_window_set_content(s->window.get(), nullptr);
            adw_toast_overlay_set_child(s->toast_overlay.get(), nullptr);
            g_object_run_dispose(G_OBJECT(s->nav_view.get()));
          }
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<AppState>(weak), [](gpointer data) { delete static_cast<std::weak_ptr<AppState>*>(data); });
  });
}

}  // namespace

StartupServices real_services() {
  return {
      .load_identity = [] { return load_or_create_identity(); },
      .start_gamepad = gamepad::start_gamepad_service,
      .spawn_discovery = discovery::spawn_discovery,
  };
}

AppResult<AppStatePtr> build_ui(AdwApplication* app, std::span<const std::string> args,
                                const StartupServices& services) {
  auto identity = services.load_identity();
  if (!identity) {
    log::error(kLog, std::format("client identity: {:#}", identity.error()));
    return std::unexpected(std::move(identity.error()));
  }

  Shell shell = make_shell(app);
  auto settings = std::make_shared<Settings>(load_settings());
  gamepad::GamepadHandle gamepad = services.start_gamepad();
  const bool kiosk = kiosk_policy(args);

  auto state = std::make_shared<AppState>(AppState{
      .gamepad_handle = std::move(gamepad),
      .identity = std::move(*identity),
      .window = shell.window,
      .nav_view = shell.nav_view,
      .toast_overlay = shell.toast_overlay,
      .settings = std::move(settings),
      .kiosk = kiosk,
      .busy = false,
      .open_pin_dialog = {},
  });
  // The stream side reaches the PIN dialog through the state; the dialog
  // holds the state weakly, so this is no cycle.
  state->open_pin_dialog = [weak = std::weak_ptr<AppState>(state)](HostTarget target) {
    if (auto s = weak.lock()) trust::show_pin_dialog(s, std::move(target));
  };
  release_when_removed(app, state);
  const hosts::HostCallback on_connect = [state](HostTarget target) {
    trust::connect_to_host(state, std::move(target));
  };
  const std::function<void()> on_open_preferences = [state] { preferences::open_preferences(*state); };
  const hosts::HostCallback on_speed_test = [state](HostTarget target) {
    speed_test::show_speed_test_dialog(state, std::move(target));
  };

  gtk::ObjectPtr<GtkListBox> discovered_list = hosts::make_discovered_list();
  auto discovered_rows = std::make_shared<hosts::DiscoveredRows::element_type>();
  auto discovered = services.spawn_discovery();
  if (!discovered) log::fatal(kLog, std::format("{:#}", discovered.error()));
  hosts::spawn_discovered_hosts(gtk::MainLoopReceiver<discovery::DiscoveredHost>(std::move(*discovered)),
                                discovered_rows, discovered_list.get(), on_connect);

  const hosts::ManualEntry manual = hosts::make_manual_entry(on_connect);
  const hosts::SavedHostsView saved = hosts::make_saved_hosts(on_speed_test, on_connect);
  hosts::rebuild_saved_hosts(saved);

  const hosts::HostsPage page = hosts::assemble_hosts_page(saved, discovered_list.get(), manual, on_open_preferences);
  adw_navigation_view_add(shell.nav_view.get(), page.page.get());
  gtk_window_present(GTK_WINDOW(shell.window.get()));

  if (const auto scene = requested_scene()) {
    scenes::run_shot_scene(state, *scene);
  } else if (auto target = auto_connect_target(args)) {
    trust::connect_to_host(state, std::move(*target));
  }
  return state;
}

}  // namespace lumivar::client::app
