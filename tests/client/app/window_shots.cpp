// lumivar-window-shots OUTDIR: pictures of the window's states for people to
// look at (tools/screenshots runs it). It starts a private display, builds
// the real window with sample data (saved hosts from a sample store,
// discovered hosts fed through the discovery channel, two sample pads), and
// writes what GTK itself renders: the hosts page, the removal question,
// Preferences, About and its legal page, each in the light and the dark
// style; the trust questions for a typed address and the speed test with a
// test host's result. Then it runs the real client in each screenshot scene and, at its
// ready line, takes the picture of its window an outside tool would take.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <adwaita.h>

#include "client/app/build_ui.h"
#include "client/gtk/glib_log.h"
#include "client/fingerprint_text.h"
#include "client/known_hosts.h"
#include "client/speed_test/speed_test_dialog.h"
#include "testhost/session/host_session.h"
#include "core/support/log.h"
#include "tests/testkit/child_process.h"
#include "tests/testkit/desktop.h"
#include "tests/testkit/dialogs.h"
#include "tests/testkit/gtk_main_loop.h"
#include "tests/testkit/widget_tree.h"
#include "tests/testkit/x_capture.h"
#include "tests/testkit/x_windows.h"

namespace {

using namespace std::chrono_literals;
using namespace lumivar;
using namespace lumivar::client;

std::filesystem::path g_out;
int g_failures = 0;

// Lets layout, drawing and the dialogs' opening animations finish.
void settle() {
  bool done = false;
  g_timeout_add(900, [](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }, &done);
  testkit::run_until([&] { return done; }, 10s);
}

// GTK's own rendering of the window, as a PNG.
void shoot(GtkWidget* window, const std::string& name) {
  const int width = gtk_widget_get_width(window);
  const int height = gtk_widget_get_height(window);
  GdkPaintable* paintable = gtk_widget_paintable_new(window);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), width, height);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  const std::string path = (g_out / (name + ".png")).string();
  bool saved = false;
  if (node != nullptr) {
    GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(window));
    const graphene_rect_t viewport = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &viewport);
    saved = gdk_texture_save_to_png(texture, path.c_str());
    g_object_unref(texture);
    gsk_render_node_unref(node);
  }
  g_object_unref(paintable);
  std::printf("%s %s (%dx%d)\n", saved ? "wrote" : "FAILED", path.c_str(), width, height);
  if (!saved) ++g_failures;
}

app::StartupServices sample_services(core::Sender<discovery::DiscoveredHost>& discovery_tx,
                                     std::vector<core::Receiver<gamepad::GamepadCmd>>& keep) {
  app::StartupServices s;
  // A real identity: the speed test below connects with it.
  s.load_identity = []() -> AppResult<core::client::ClientIdentity> {
    auto identity = core::client::generate_client_identity();
    if (!identity) return std::unexpected(AppError(identity.error()));
    return std::move(*identity);
  };
  s.start_gamepad = [&keep] {
    auto slots = std::make_shared<gamepad::PadSlots>();
    slots->pads.set({{"DualSense Wireless Controller", 7, 2}, {"Xbox Wireless Controller", 4, 3}});
    auto [cmd_tx, cmd_rx] = core::make_unbounded_queue<gamepad::GamepadCmd>();
    auto [leave_tx, leave_rx] = core::make_unbounded_queue<gamepad::LeaveFullscreen>();
    keep.push_back(std::move(cmd_rx));
    return gamepad::GamepadHandle{std::move(cmd_tx), slots, std::move(leave_rx)};
  };
  s.spawn_discovery = [&discovery_tx]() -> AppResult<core::Receiver<discovery::DiscoveredHost>> {
    auto [tx, rx] = core::make_unbounded_queue<discovery::DiscoveredHost>();
    discovery_tx = std::move(tx);
    return std::move(rx);
  };
  return s;
}

GtkWidget* find_row(GtkWidget* root, const char* title) {
  return testkit::find_first(root, [title](GtkWidget* w) {
    return ADW_IS_PREFERENCES_ROW(w) && testkit::row_title(w) == title && gtk_widget_get_mapped(w);
  });
}

// A typed address nothing is known of: "Pairing Required", then "Waiting
// for Approval" after Request Access, and the toast its Cancel leaves.
void shoot_trust_dialogs(const window::AppStatePtr& state, const char* style) {
  GtkWidget* window = GTK_WIDGET(state->window.get());
  GtkWidget* entry = testkit::find_first(window, [](GtkWidget* w) { return ADW_IS_ENTRY_ROW(w); });
  if (entry == nullptr) {
    ++g_failures;
    return;
  }
  gtk_editable_set_text(GTK_EDITABLE(entry), "192.168.1.60");
  g_signal_emit_by_name(gtk_editable_get_delegate(GTK_EDITABLE(entry)), "activate");
  settle();
  shoot(window, std::string("pairing-required-") + style);
  AdwAlertDialog* question = testkit::visible_alert(window);
  if (question == nullptr || !testkit::answer(question, "Request Access")) {
    ++g_failures;
    return;
  }
  settle();
  shoot(window, std::string("waiting-for-approval-") + style);
  if (AdwAlertDialog* waiting = testkit::visible_alert(window)) testkit::answer(waiting, "Cancel");
  settle();
  shoot(window, std::string("approval-cancelled-toast-") + style);
  gtk_editable_set_text(GTK_EDITABLE(entry), "");
  testkit::take_toasts(state->toast_overlay.get());
}

// The speed test while it connects, and with the result of a test host.
void shoot_speed_test(const window::AppStatePtr& state, const char* style) {
  GtkWidget* window = GTK_WIDGET(state->window.get());
  testhost::HostOptions options;
  options.speed_test_datagrams = 400;
  options.speed_test_lead_in = std::chrono::milliseconds(1500);
  options.speed_test_reported_duration_ms = 40;
  options.speed_test_phantom_datagrams = 1;
  testhost::TestHost host(options);
  speed_test::show_speed_test_dialog(state, {"Living Room PC", "127.0.0.1", fp_to_hex(host.fingerprint()), host.port(), false});
  settle();
  shoot(window, std::string("speed-test-running-") + style);
  AdwAlertDialog* dialog = testkit::visible_alert(window);
  if (dialog == nullptr || !testkit::run_until([&] { return !state->busy; }, 30s)) {
    ++g_failures;
    return;
  }
  settle();
  shoot(window, std::string("speed-test-result-") + style);
  testkit::answer(dialog, "Apply");
  settle();
  shoot(window, std::string("speed-test-applied-") + style);
  testkit::take_toasts(state->toast_overlay.get());
}

void shoot_style(AdwApplication* app, const char* style, AdwColorScheme scheme) {
  adw_style_manager_set_color_scheme(adw_style_manager_get_default(), scheme);
  core::Sender<discovery::DiscoveredHost> discovery_tx;
  std::vector<core::Receiver<gamepad::GamepadCmd>> keep;
  auto built = app::build_ui(app, std::vector<std::string>{"lumivar"}, sample_services(discovery_tx, keep));
  if (!built) {
    std::fprintf(stderr, "start-up failed\n");
    ++g_failures;
    return;
  }
  const window::AppStatePtr state = *built;
  GtkWidget* window = GTK_WIDGET(state->window.get());
  discovery_tx.try_send({"4f2c-study", "Study PC", "192.168.1.57", 9777, std::string(64, 'c'), "optional"});
  discovery_tx.try_send({"Basement Rig._lumivar._udp.local.", "Basement Rig", "fe80::1c2b:3aff:fe4d:5e6f%enp3s0",
                         9777, "", "required"});
  discovery_tx.try_send({"9a1d-htpc", "Media Centre", "10.0.0.23", 47989, std::string(64, 'd'), ""});
  settle();
  shoot(window, std::string("hosts-") + style);

  // The removal question of the first saved host.
  GtkWidget* trash = testkit::find_first(window, [](GtkWidget* w) {
    return GTK_IS_BUTTON(w) && testkit::icon_name(w) == "user-trash-symbolic";
  });
  if (trash != nullptr) {
    g_signal_emit_by_name(trash, "clicked");
    settle();
    shoot(window, std::string("remove-") + style);
    if (AdwDialog* d = adw_application_window_get_visible_dialog(state->window.get())) adw_dialog_force_close(d);
  }

  GtkWidget* prefs = testkit::find_first(window, [](GtkWidget* w) {
    return GTK_IS_BUTTON(w) && testkit::icon_name(w) == "preferences-system-symbolic";
  });
  g_signal_emit_by_name(prefs, "clicked");
  settle();
  shoot(window, std::string("preferences-") + style);

  if (GtkWidget* licenses = find_row(window, "Third-party licenses")) {
    g_signal_emit_by_name(licenses, "activated");
    settle();
    shoot(window, std::string("about-") + style);
    GtkWidget* legal = testkit::find_first(window, [](GtkWidget* w) {
      return GTK_IS_LIST_BOX_ROW(w) && gtk_widget_get_mapped(w) && testkit::label_texts(w) == std::vector<std::string>{"Legal"};
    });
    if (legal != nullptr) {
      gtk_widget_activate(legal);
      settle();
      // Activated from the keyboard, the page gives its text the focus, which
      // selects it all; a pointer user sees it unselected.
      for (GtkWidget* label : testkit::of_type(window, GTK_TYPE_LABEL)) {
        if (gtk_label_get_selectable(GTK_LABEL(label))) gtk_label_select_region(GTK_LABEL(label), 0, 0);
      }
      settle();
      shoot(window, std::string("about-legal-") + style);
    }
  }
  // About over Preferences: both go, so that the questions below come over
  // the hosts page as they do for a user.
  while (AdwDialog* d = adw_application_window_get_visible_dialog(state->window.get())) {
    adw_dialog_force_close(d);
    testkit::run_pending();
  }
  settle();
  shoot_trust_dialogs(state, style);
  shoot_speed_test(state, style);
  gtk_window_destroy(GTK_WINDOW(window));
  testkit::run_pending();
}

// The client itself in one scene: its window as the X server shows it once
// the ready line has come.
void shoot_scene(const testkit::Desktop& desktop, const std::string& home, const char* scene, const char* style) {
  testkit::XWindowWatch watch(desktop.display());
  testkit::EnvChanges env = desktop.environment();
  env["HOME"] = home;
  env["NO_COLOR"] = "1";
  env["LUMIVAR_SHOT_SCENE"] = scene;
  env["LUMIVAR_SHOT_SETTLE_MS"] = std::nullopt;
  env["ADW_DEBUG_COLOR_SCHEME"] = std::string("prefer-") + style;
  testkit::Background client({LUMIVAR_EXE}, env);
  const std::string ready = std::string("LV_SHOT_READY scene=") + scene;
  bool announced = false;
  while (auto line = client.next_line(30s)) {
    if (*line == ready) {
      announced = true;
      break;
    }
  }
  const std::string path = (g_out / (std::string("scene-") + scene + "-" + style + ".png")).string();
  bool saved = false;
  if (announced) {
    for (const auto& w : watch.mapped()) {
      if (w.pid == client.pid()) saved = testkit::save_png(testkit::capture_window(desktop.display(), w.id), path);
    }
  }
  client.stop();
  std::printf("%s %s\n", saved ? "wrote" : "FAILED", path.c_str());
  if (!saved) ++g_failures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lumivar-window-shots OUTDIR\n");
    return 2;
  }
  g_out = argv[1];
  std::filesystem::create_directories(g_out);
  log::init();
  gtk::route_glib_log();
  testkit::Desktop desktop;
  if (!desktop.up()) {
    std::fprintf(stderr, "cannot start a display: %s\n", desktop.error().c_str());
    return 1;
  }
  desktop.enter();

  // A private HOME with a sample store of saved hosts.
  std::string home = (std::filesystem::temp_directory_path() / "lumivar-shots-XXXXXX").string();
  if (::mkdtemp(home.data()) == nullptr) return 1;
  ::setenv("HOME", home.c_str(), 1);
  (void)save_known_hosts(std::vector<KnownHost>{{"Living Room PC", "192.168.1.42", 9777, std::string(64, 'a'), true},
                                                {"Office Workstation", "10.0.0.8", 9777, std::string(64, 'b'), false}});

  if (!gtk_init_check()) return 1;
  adw_init();
  // Pictures of settled states: dialogs appear at once instead of fading in.
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
  AdwApplication* app = adw_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  g_application_register(G_APPLICATION(app), nullptr, nullptr);
  shoot_style(app, "light", ADW_COLOR_SCHEME_FORCE_LIGHT);
  shoot_style(app, "dark", ADW_COLOR_SCHEME_FORCE_DARK);
  g_object_unref(app);
  for (const char* style : {"light", "dark"}) {
    for (const char* scene : {"02-hosts", "03-settings", "04-trust", "05-pair"}) shoot_scene(desktop, home, scene, style);
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return g_failures == 0 ? 0 : 1;
}
