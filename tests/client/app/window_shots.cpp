// lumivar-window-shots OUTDIR: pictures of the window's states for people to
// look at (tools/screenshots runs it). It starts a private display, builds
// the real window with sample data (saved hosts from a sample store,
// discovered hosts fed through the discovery channel, two sample pads), and
// writes what GTK itself renders: the hosts page, the removal question,
// Preferences, About and its legal page, each in the light and the dark
// style.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <adwaita.h>

#include "client/app/build_ui.h"
#include "client/gtk/glib_log.h"
#include "client/known_hosts.h"
#include "core/support/log.h"
#include "tests/testkit/desktop.h"
#include "tests/testkit/gtk_main_loop.h"
#include "tests/testkit/widget_tree.h"

namespace {

using namespace std::chrono_literals;
using namespace lumivar;
using namespace lumivar::client;

std::filesystem::path g_out;
// Counts pictures or start-ups that failed. The run goes on after a failure, and main turns any
// count above zero into exit status 1.
int g_failures = 0;

// Lets layout, drawing and the dialogs' opening animations finish.
void settle() {
  bool done = false;
  // Fires once after 900 ms and then removes itself, so it does not write again to the local flag
  // it points to. The wait runs the main loop, which is what moves layout and drawing forward.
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
  // Ends the snapshot and hands over its render node; the snapshot must not be used or freed after
  // this. The node is null when nothing was drawn, and the picture then counts as failed.
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  const std::string path = (g_out / (name + ".png")).string();
  bool saved = false;
  if (node != nullptr) {
    // The node is drawn by the window's own renderer, so the picture comes out as the window
    // itself would be drawn. The viewport cuts it to the window's size.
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

// The lambdas hold both parameters by reference, so these must outlive every call of the services.
// After start-up discovery_tx is the sending end for sample hosts, and `keep` holds the receivers
// of pad commands, so that the window's commands still have a queue with a live receiver.
app::StartupServices sample_services(core::Sender<discovery::DiscoveredHost>& discovery_tx,
                                     std::vector<core::Receiver<gamepad::GamepadCmd>>& keep) {
  app::StartupServices s;
  s.load_identity = []() -> AppResult<core::client::ClientIdentity> {
    return core::client::ClientIdentity{"sample certificate", "sample key"};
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

// Only mapped rows count, so a row with the same title on a page that is not showing is passed
// over.
GtkWidget* find_row(GtkWidget* root, const char* title) {
  return testkit::find_first(root, [title](GtkWidget* w) {
    return ADW_IS_PREFERENCES_ROW(w) && testkit::row_title(w) == title && gtk_widget_get_mapped(w);
  });
}

// Takes all pictures of one style in a single window, in a fixed order. The later ones build on
// the earlier: About is opened from a row in Preferences and the legal page from a row in About,
// so those dialogs stay open in between.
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
  // Sent only now, because discovery_tx is an empty sender until build_ui has had discovery
  // started. The three hosts differ in what the list has to cope with: pairing optional, pairing
  // required with a long link-local address, and no pairing word with another port.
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
    // The question is closed again without an answer, so the sample host stays stored and
    // Preferences does not open on top of it.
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
    // The row is known by its labels: the list of its texts must be exactly "Legal", so a row that
    // merely contains the word among others does not match.
    GtkWidget* legal = testkit::find_first(window, [](GtkWidget* w) {
      return GTK_IS_LIST_BOX_ROW(w) && gtk_widget_get_mapped(w) && testkit::label_texts(w) == std::vector<std::string>{"Legal"};
    });
    if (legal != nullptr) {
      gtk_widget_activate(legal);
      settle();
      // Activated from the keyboard, the page gives its text the focus, which
      // selects it all; a pointer user sees it unselected.
      for (GtkWidget* label : testkit::of_type(window, GTK_TYPE_LABEL)) {
        // An empty region from 0 to 0 clears the selection. Labels that cannot be selected are
        // left alone.
        if (gtk_label_get_selectable(GTK_LABEL(label))) gtk_label_select_region(GTK_LABEL(label), 0, 0);
      }
      settle();
      shoot(window, std::string("about-legal-") + style);
    }
  }
  // The local state still holds the window while it is destroyed. The pending work then runs
  // before discovery_tx and `keep` go out of scope, so the first style is finished before the
  // second begins.
  gtk_window_destroy(GTK_WINDOW(window));
  testkit::run_pending();
}

}  // namespace

// Exit status 2 means wrong usage, 1 a failed set-up or at least one failed picture, and 0 that no
// failure was counted.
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
  // Has to come before gtk_init_check below, because GTK opens its display there and would
  // otherwise look for the caller's.
  desktop.enter();

  // A private HOME with a sample store of saved hosts.
  std::string home = (std::filesystem::temp_directory_path() / "lumivar-shots-XXXXXX").string();
  // mkdtemp writes the chosen name over the X characters in place, so it needs the string's own
  // writable buffer. HOME is set from it before the sample hosts are saved, which keeps them out
  // of the user's real store.
  if (::mkdtemp(home.data()) == nullptr) return 1;
  ::setenv("HOME", home.c_str(), 1);
  (void)save_known_hosts(std::vector<KnownHost>{{"Living Room PC", "192.168.1.42", 9777, std::string(64, 'a'), true},
                                                {"Office Workstation", "10.0.0.8", 9777, std::string(64, 'b'), false}});

  if (!gtk_init_check()) return 1;
  adw_init();
  // Pictures of settled states: dialogs appear at once instead of fading in.
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
  AdwApplication* app = adw_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  // An application has to be registered before windows are added to it, and here no
  // g_application_run does that.
  g_application_register(G_APPLICATION(app), nullptr, nullptr);
  shoot_style(app, "light", ADW_COLOR_SCHEME_FORCE_LIGHT);
  shoot_style(app, "dark", ADW_COLOR_SCHEME_FORCE_DARK);
  g_object_unref(app);
  std::error_code ec;
  // The form with an error code does not throw, so a directory that cannot be removed does not
  // change the exit status.
  std::filesystem::remove_all(home, ec);
  return g_failures == 0 ? 0 : 1;
}
