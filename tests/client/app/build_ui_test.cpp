// GCC 14 at -O2 reports a false maybe-uninitialized where the queue moves a
// GamepadCmd (a variant holding a shared_ptr) out of its deque.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "client/config_dir.h"
#include "client/file_io.h"
#include "client/known_hosts.h"
#include "tests/testkit/dialogs.h"
#include "tests/testkit/widget_tree.h"

namespace lumivar::client::app {
namespace {

using namespace std::chrono_literals;
using testing::AppFixture;
using testkit::children;
using testkit::label_text;
using testkit::list_rows;
using testkit::row_title;

// Works on the hosts page by position: items 0 and 1 are the saved heading and list, 2 and 3 the
// discovered ones, 4 and 5 the manual ones. A change in the order of the box's children has to be
// followed here and in the tests that index items.
class BuildUi : public AppFixture {
 protected:
  // The hosts page's widgets, found by walking the live tree from the window.
  struct Tree {
    GtkWidget* page = nullptr;
    GtkWidget* toolbar = nullptr;
    GtkWidget* header = nullptr;
    GtkWidget* preferences = nullptr;
    GtkWidget* scrolled = nullptr;
    GtkWidget* clamp = nullptr;
    GtkWidget* box = nullptr;
    std::vector<GtkWidget*> items;  // the box's children in order
  };
  // Goes from the page inwards and leaves later fields null or empty when a step finds nothing.
  // Each call walks the tree afresh, so the result shows the widgets of that moment only.
  Tree tree(const window::AppStatePtr& state) {
    Tree t;
    t.page = GTK_WIDGET(adw_navigation_view_find_page(state->nav_view.get(), "hosts"));
    if (t.page == nullptr) return t;
    t.toolbar = adw_navigation_page_get_child(ADW_NAVIGATION_PAGE(t.page));
    t.header = testkit::find_first(t.toolbar, [](GtkWidget* w) { return ADW_IS_HEADER_BAR(w); });
    const auto buttons = testkit::find_all(t.header, [](GtkWidget* w) {
      return GTK_IS_BUTTON(w) && testkit::icon_name(w) == "preferences-system-symbolic";
    });
    // Set only when there is exactly one such button. With none or two the field stays null, and
    // the test that asserts on it fails.
    if (buttons.size() == 1) t.preferences = buttons[0];
    t.scrolled = adw_toolbar_view_get_content(ADW_TOOLBAR_VIEW(t.toolbar));
    t.clamp = testkit::find_first(t.scrolled, [](GtkWidget* w) { return ADW_IS_CLAMP(w); });
    if (t.clamp != nullptr) t.box = adw_clamp_get_child(ADW_CLAMP(t.clamp));
    if (t.box != nullptr) t.items = children(t.box);
    return t;
  }
  // at() throws when the walk ended early, so a missing page fails the test instead of reading
  // past the vector's end.
  GtkListBox* discovered_list(const window::AppStatePtr& state) { return GTK_LIST_BOX(tree(state).items.at(3)); }
  GtkListBox* saved_list(const window::AppStatePtr& state) { return GTK_LIST_BOX(tree(state).items.at(1)); }
};

void expect_heading(GtkWidget* w, const char* text) {
  SCOPED_TRACE(text);
  // ASSERT leaves only this helper, not the calling test. It stops the checks below from treating
  // another kind of widget as a label.
  ASSERT_TRUE(GTK_IS_LABEL(w));
  EXPECT_EQ(label_text(w), text);
  EXPECT_TRUE(gtk_widget_has_css_class(w, "heading"));
  EXPECT_EQ(gtk_widget_get_halign(w), GTK_ALIGN_START);
}

void expect_boxed_list(GtkWidget* w) {
  ASSERT_TRUE(GTK_IS_LIST_BOX(w));
  EXPECT_TRUE(gtk_widget_has_css_class(w, "boxed-list"));
  EXPECT_EQ(gtk_list_box_get_selection_mode(GTK_LIST_BOX(w)), GTK_SELECTION_NONE);
}

TEST_F(BuildUi, WindowAndHostsPageAsBuilt) {
  // Stored before start(), because the saved list is first filled while the window is being built.
  ASSERT_TRUE(save_known_hosts(std::vector<KnownHost>{{"Den", "10.0.0.2", 9777, std::string(64, 'a'), true}}).has_value());
  const auto state = start();
  ASSERT_TRUE(state);

  // The window and the state every later action shares.
  GtkWindow* window = GTK_WINDOW(state->window.get());
  EXPECT_STREQ(gtk_window_get_title(window), "Lumivar");
  int width = 0, height = 0;
  gtk_window_get_default_size(window, &width, &height);
  EXPECT_EQ(width, 1100);
  EXPECT_EQ(height, 720);
  EXPECT_EQ(gtk_window_get_application(window), GTK_APPLICATION(app_));
  // The nesting is window, toast overlay, navigation view. With the overlay outermost, a toast can
  // show over whichever page is on top.
  EXPECT_EQ(adw_application_window_get_content(state->window.get()), GTK_WIDGET(state->toast_overlay.get()));
  EXPECT_EQ(adw_toast_overlay_get_child(state->toast_overlay.get()), GTK_WIDGET(state->nav_view.get()));
  EXPECT_EQ(state->identity.cert_pem, "CERT PEM");
  EXPECT_EQ(state->identity.key_pem, "KEY PEM");
  EXPECT_EQ(*state->settings, Settings{});
  EXPECT_FALSE(state->kiosk);
  EXPECT_FALSE(state->busy);
  // Compares the shared pointers, not their contents: the window must use the very slots the
  // service handed out.
  EXPECT_EQ(state->gamepad_handle.slots, pad_slots_);
  EXPECT_EQ(identity_loads_, 1);
  EXPECT_EQ(gamepad_starts_, 1);
  EXPECT_EQ(discovery_spawns_, 1);

  // The hosts page: the navigation view's first page.
  const Tree t = tree(state);
  ASSERT_NE(t.page, nullptr);
  EXPECT_EQ(adw_navigation_view_get_visible_page(state->nav_view.get()), ADW_NAVIGATION_PAGE(t.page));
  EXPECT_STREQ(adw_navigation_page_get_title(ADW_NAVIGATION_PAGE(t.page)), "Lumivar");
  EXPECT_STREQ(adw_navigation_page_get_tag(ADW_NAVIGATION_PAGE(t.page)), "hosts");
  ASSERT_TRUE(ADW_IS_TOOLBAR_VIEW(t.toolbar));
  ASSERT_NE(t.header, nullptr);
  ASSERT_NE(t.preferences, nullptr) << "one Preferences button in the header bar";
  EXPECT_EQ(testkit::tooltip(t.preferences), "Preferences");
  // Packed at the end: right of the header bar's middle.
  graphene_rect_t bounds;
  // The bounds are given in the header bar's coordinates, so x can be compared directly with half
  // the header's width. This needs a finished layout, which start() provides by waiting for the
  // window to be mapped.
  ASSERT_TRUE(gtk_widget_compute_bounds(t.preferences, t.header, &bounds));
  EXPECT_GT(bounds.origin.x, static_cast<float>(gtk_widget_get_width(t.header)) / 2);

  ASSERT_TRUE(GTK_IS_SCROLLED_WINDOW(t.scrolled));
  GtkPolicyType horizontal, vertical;
  gtk_scrolled_window_get_policy(GTK_SCROLLED_WINDOW(t.scrolled), &horizontal, &vertical);
  EXPECT_EQ(horizontal, GTK_POLICY_NEVER);
  ASSERT_NE(t.clamp, nullptr);
  EXPECT_EQ(adw_clamp_get_maximum_size(ADW_CLAMP(t.clamp)), 560);
  ASSERT_TRUE(GTK_IS_BOX(t.box));
  EXPECT_EQ(gtk_orientable_get_orientation(GTK_ORIENTABLE(t.box)), GTK_ORIENTATION_VERTICAL);
  EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(t.box)), 18);
  EXPECT_EQ(gtk_widget_get_margin_top(t.box), 24);
  EXPECT_EQ(gtk_widget_get_margin_bottom(t.box), 24);
  EXPECT_EQ(gtk_widget_get_margin_start(t.box), 12);
  EXPECT_EQ(gtk_widget_get_margin_end(t.box), 12);

  ASSERT_EQ(t.items.size(), 6u);
  expect_heading(t.items[0], "Saved hosts");
  expect_boxed_list(t.items[1]);
  EXPECT_EQ(list_rows(GTK_LIST_BOX(t.items[1])).size(), 1u) << "filled from the store at start";
  EXPECT_TRUE(gtk_widget_get_visible(t.items[0]));
  expect_heading(t.items[2], "Hosts on this network");
  expect_boxed_list(t.items[3]);
  GtkWidget* placeholder = testkit::find_first(t.items[3], [](GtkWidget* w) { return GTK_IS_LABEL(w); });
  ASSERT_NE(placeholder, nullptr);
  EXPECT_EQ(label_text(placeholder), "Searching the LAN for hosts\u2026");
  EXPECT_TRUE(gtk_widget_has_css_class(placeholder, "dim-label"));
  EXPECT_EQ(gtk_widget_get_margin_top(placeholder), 24);
  EXPECT_EQ(gtk_widget_get_margin_bottom(placeholder), 24);
  EXPECT_TRUE(gtk_widget_get_mapped(placeholder)) << "shown while no host has arrived";
  expect_heading(t.items[4], "Manual connection");
  expect_boxed_list(t.items[5]);
  const auto manual = list_rows(GTK_LIST_BOX(t.items[5]));
  ASSERT_EQ(manual.size(), 1u);
  ASSERT_TRUE(ADW_IS_ENTRY_ROW(manual[0]));
  EXPECT_EQ(row_title(manual[0]), "host:port");
  // An entry row can hold buttons of its own that carry only an icon. Asking for a label picks out
  // the Connect button.
  GtkWidget* connect = testkit::find_first(manual[0], [](GtkWidget* w) {
    return GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) != nullptr;
  });
  ASSERT_NE(connect, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(connect)), "Connect");
  EXPECT_EQ(gtk_widget_get_valign(connect), GTK_ALIGN_CENTER);
  EXPECT_TRUE(gtk_widget_has_css_class(connect, "suggested-action"));
}

TEST_F(BuildUi, EmptyStoreHidesTheSavedList) {
  const auto state = start();
  const Tree t = tree(state);
  EXPECT_FALSE(gtk_widget_get_visible(t.items.at(0)));
  EXPECT_FALSE(gtk_widget_get_visible(t.items.at(1)));
}

TEST_F(BuildUi, IdentityFailureBuildsNothing) {
  identity_error_ = AppError("HOME unset", AppError("environment variable not found"));
  // Calls build_ui directly, because start() records a test failure when no window is built.
  auto built = build_ui(app_, std::vector<std::string>{"lumivar"}, services());
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(gtk_application_get_windows(GTK_APPLICATION(app_)), nullptr) << "no window";
  // The zero counts fix the order of start-up: the identity is loaded first, and its failure ends
  // the work before the pad service or discovery is started.
  EXPECT_EQ(gamepad_starts_, 0);
  EXPECT_EQ(discovery_spawns_, 0);
  const auto logged = events_with("client identity: HOME unset: environment variable not found");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, log::Level::Error);
  EXPECT_EQ(logged[0].target, "lumivar_client::app");
}

// Each case puts something else in place of the settings file and starts a new window. One bad
// value is enough to lose the good ones: with width -1 the valid mic_enabled is dropped too, and
// the result equals Settings{}.
TEST_F(BuildUi, SettingsAreReadOnceAndDamagedOnesGiveDefaults) {
  ASSERT_TRUE(create_dir_all(dir()).has_value());
  const struct {
    const char* what;
    const char* text;
    Settings settings;
  } cases[] = {
      {"one key", R"({"mic_enabled": true})", Settings{.mic_enabled = true}},
      {"a faulty value spoils all", R"({"mic_enabled": true, "width": -1})", Settings{}},
      {"not JSON", "{{{{", Settings{}},
      {"not UTF-8", "\xff\xfe\x00", Settings{}},
      {"a directory in its place", nullptr, Settings{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // remove_all clears a file as well as the directory made by the last case, and does not mind
    // when nothing is there.
    std::filesystem::remove_all(dir() / kSettingsFileName);
    if (c.text != nullptr) {
      // The text is held as a plain C string, so the case that is not UTF-8 ends at its zero byte
      // and consists of the two bytes FF FE.
      ASSERT_TRUE(write_file(dir() / kSettingsFileName, c.text).has_value());
    } else {
      std::filesystem::create_directory(dir() / kSettingsFileName);
    }
    const auto state = start();
    ASSERT_TRUE(state);
    EXPECT_EQ(*state->settings, c.settings);
    // Closes this round's window, so that the next round does not start beside it.
    gtk_window_destroy(GTK_WINDOW(state->window.get()));
  }
  // Read at start-up only: a later change of the file is not seen.
  std::filesystem::remove_all(dir() / kSettingsFileName);
  const auto state = start();
  // The file appears only after start-up. Opening Preferences must not load it, so the settings
  // stay at their defaults and not at 1920 by 1080.
  ASSERT_TRUE(write_file(dir() / kSettingsFileName, R"({"width": 1920, "height": 1080})").has_value());
  g_signal_emit_by_name(tree(state).preferences, "clicked");
  testkit::run_pending();
  EXPECT_EQ(*state->settings, Settings{});
}

TEST_F(BuildUi, KioskFromTheCommandLine) {
  ::unsetenv("SteamDeck");
  ::unsetenv("GAMESCOPE_WAYLAND_DISPLAY");
  // Both variables are cleared first, since either one turns kiosk mode on by itself and would
  // hide what the argument does.
  EXPECT_TRUE(start({"lumivar", "--fullscreen"})->kiosk);
  EXPECT_FALSE(start({"lumivar", "--fullscreen=yes"})->kiosk);
}

// The trust decision's question for a host nothing is known of, if one is shown.
std::optional<std::string> asked_about(const window::AppStatePtr& state) {
  // Lets a dialog that was only just asked for come up before the search for it.
  testkit::run_pending();
  AdwAlertDialog* d = testkit::visible_alert(GTK_WIDGET(state->window.get()));
  if (d == nullptr) return std::nullopt;
  // Only the body's first line is kept. Without a newline find gives npos, and substr then returns
  // the whole body.
  return testkit::view_alert(d).heading + ": " + testkit::view_alert(d).body.substr(0, testkit::view_alert(d).body.find('\n'));
}

TEST_F(BuildUi, AutoConnectGoesToConnectToHost) {
  ::unsetenv("LUMIVAR_SHOT_SCENE");
  EXPECT_EQ(asked_about(start({"lumivar", "--connect", "10.0.0.2:8000"})), "Pairing Required: 10.0.0.2 requires pairing.");
  // The argument after --connect is taken as the host even if it looks like an option, so here the
  // host is called --fullscreen.
  EXPECT_EQ(asked_about(start({"lumivar", "--connect", "--fullscreen"})),
            "Pairing Required: --fullscreen requires pairing.");
  // 70000 is above 65535, the highest port, so the whole target is dropped instead of falling back
  // to the default port.
  EXPECT_EQ(asked_about(start({"lumivar", "--connect", "10.0.0.2:70000"})), std::nullopt)
      << "a bad port is no auto-connect, silently";
  EXPECT_EQ(asked_about(start({"lumivar", "--connect", "10.0.0.2:"})), std::nullopt);

  // A screenshot scene replaces the auto-connect.
  ::setenv("LUMIVAR_SHOT_SCENE", "02-hosts", 1);
  // The scene variable has to be set while start() runs. It is cleared right after, so that later
  // tests do not inherit it.
  const auto scene = start({"lumivar", "--connect", "10.0.0.2"});
  ::unsetenv("LUMIVAR_SHOT_SCENE");
  EXPECT_EQ(asked_about(scene), std::nullopt);
}

TEST_F(BuildUi, ChosenHostsGoToConnectToHost) {
  ASSERT_TRUE(save_known_hosts(std::vector<KnownHost>{{"Den", "10.0.0.2", 9777, std::string(64, 'a'), true}}).has_value());
  const auto state = start();
  GtkWidget* entry = list_rows(GTK_LIST_BOX(tree(state).items.at(5))).at(0);
  gtk_editable_set_text(GTK_EDITABLE(entry), "10.0.0.7:9000");
  // Pressing Enter activates the inner text widget, not the row, so the signal is emitted on the
  // row's delegate.
  g_signal_emit_by_name(gtk_editable_get_delegate(GTK_EDITABLE(entry)), "activate");
  EXPECT_EQ(asked_about(state), "Pairing Required: 10.0.0.7 requires pairing.");
  // Sends from another thread, so the host has to cross to the main loop through the queue. The
  // lambda owns a copy of the sender; the fixture's own sender stays open, and the channel does
  // not end with the thread.
  std::thread([tx = discovery_tx_] mutable {
    tx.try_send({"abc", "Study PC", "10.0.0.9", 9777, std::string(64, 'f'), "optional"});
  }).join();
  ASSERT_TRUE(testkit::run_until([&] { return list_rows(discovered_list(state)).size() == 1; }, 5s));
  // The question about the typed address is still open. It is closed first, so that the next check
  // can only find the one for the discovered host.
  adw_dialog_force_close(ADW_DIALOG(testkit::visible_alert(GTK_WIDGET(state->window.get()))));
  g_signal_emit_by_name(list_rows(discovered_list(state)).at(0), "activated");
  // This host came with a 64-character value and "optional", and gets the New Host question. The
  // typed address had neither and was sent to pairing.
  EXPECT_EQ(asked_about(state), "New Host: Study PC at 10.0.0.9:9777");
  adw_dialog_force_close(ADW_DIALOG(testkit::visible_alert(GTK_WIDGET(state->window.get()))));
  // A saved host is pinned at once: no question.
  g_signal_emit_by_name(list_rows(saved_list(state)).at(0), "activated");
  EXPECT_EQ(asked_about(state), std::nullopt);
}

TEST_F(BuildUi, TheStreamSideOpensThePinDialog) {
  const auto state = start();
  // The callback is a field of the window state, which lets code outside the hosts page open the
  // dialog. It is checked first because calling an empty std::function throws.
  ASSERT_TRUE(state->open_pin_dialog);
  state->open_pin_dialog(HostTarget{"Den", "10.0.0.2", std::string(64, 'a'), 9777, false});
  EXPECT_EQ(asked_about(state), "Pair with PIN: Arm pairing on Den (console or web UI), then enter the PIN it displays.");
}

TEST_F(BuildUi, DiscoveredHostsArriveThroughTheChannel) {
  const auto state = start();
  GtkListBox* list = discovered_list(state);
  EXPECT_TRUE(list_rows(list).empty());
  std::thread([tx = discovery_tx_] mutable {
    tx.try_send({"abc", "Study PC", "10.0.0.9", 9777, std::string(64, 'f'), "optional"});
    tx.try_send({"abc", "Study PC", "10.0.0.10", 9777, std::string(64, 'f'), "optional"});
    tx.try_send({"den", "Den", "10.0.0.3", 9000, "", ""});
  }).join();
  // Waits for the final state, both the row count and the new address, because the messages may be
  // handled in separate turns of the main loop.
  ASSERT_TRUE(testkit::run_until([&] {
    const auto rows = list_rows(list);
    return rows.size() == 2 && testkit::row_subtitle(rows[0]) == "10.0.0.10:9777 · pairing optional";
  }, 5s));
  EXPECT_EQ(row_title(list_rows(list)[1]), "Den");
}

TEST_F(BuildUi, SavedListIsRebuiltWhenThePageIsShownAgain) {
  const auto state = start();
  EXPECT_TRUE(list_rows(saved_list(state)).empty());
  // Another page on top (as the stream page will be), a host stored meanwhile, and back.
  AdwNavigationPage* other = adw_navigation_page_new(gtk_label_new("other"), "Other");
  // The hosts page must really be covered before the store changes. Otherwise going back would not
  // show it again, and nothing would prompt the rebuild.
  adw_navigation_view_push(state->nav_view.get(), other);
  ASSERT_TRUE(testkit::run_until([&] { return adw_navigation_view_get_visible_page(state->nav_view.get()) == other; }));
  ASSERT_TRUE(save_known_hosts(std::vector<KnownHost>{{"New", "10.0.0.5", 9777, std::string(64, 'e'), false}}).has_value());
  adw_navigation_view_pop_to_tag(state->nav_view.get(), "hosts");
  ASSERT_TRUE(testkit::run_until([&] { return list_rows(saved_list(state)).size() == 1; }, 5s));
  EXPECT_EQ(row_title(list_rows(saved_list(state))[0]), "New");
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(saved_list(state))));
}

TEST_F(BuildUi, PreferencesButtonOpensPreferencesWithTheServicesPads) {
  // The pad carries the id 3, which differs from its place in the list, so the check at the end
  // can tell an id from an index.
  pad_slots_->pads.set({{"Arcade Stick", 3, 1}});
  const auto state = start();
  EXPECT_TRUE(testkit::press(tree(state).preferences));
  AdwDialog* dialog = nullptr;
  ASSERT_TRUE(testkit::run_until([&] {
    dialog = adw_application_window_get_visible_dialog(state->window.get());
    return dialog != nullptr && ADW_IS_PREFERENCES_DIALOG(dialog);
  }, 5s));
  GtkWidget* pads = testkit::find_first(GTK_WIDGET(dialog), [](GtkWidget* w) {
    return ADW_IS_COMBO_ROW(w) && row_title(w) == "Forwarded controller";
  });
  ASSERT_NE(pads, nullptr);
  EXPECT_EQ(testkit::combo_items(pads), (std::vector<std::string>{"Automatic (most recent)", "Arcade Stick"}));
  // Entry 0 is the automatic choice, so the first pad stands at index 1. The command has to carry
  // the pad's id, 3.
  adw_combo_row_set_selected(ADW_COMBO_ROW(pads), 1);
  // Read without running the main loop in between: the command is queued during the selection
  // itself.
  auto sent = cmd_rx_.try_recv();
  ASSERT_TRUE(sent.has_value());
  ASSERT_TRUE(std::holds_alternative<gamepad::SelectPadCmd>(*sent));
  EXPECT_EQ(std::get<gamepad::SelectPadCmd>(*sent).pad_id, 3u);
}

// A weak pointer watches the state without keeping it alive. Once the inner block has dropped the
// test's own reference, only the window's side still holds it.
TEST_F(BuildUi, ClosedWindowLetsGoOfItsState) {
  std::weak_ptr<window::AppState> weak;
  {
    const auto state = start();
    weak = state;
  }
  ASSERT_FALSE(weak.expired()) << "the window's callbacks hold the state while it is open";
  // The locked pointer is a temporary that lives to the end of the statement, so the state stays
  // valid throughout the close call.
  gtk_window_close(GTK_WINDOW(weak.lock()->window.get()));
  EXPECT_TRUE(testkit::run_until([&] { return weak.expired(); }, 5s)) << "a reference cycle keeps the window state alive";
  // The receiver was moved into the window's task, so its end shows that the task has been torn
  // down and does not wait for a further host.
  EXPECT_FALSE(discovery_tx_.receiver_alive()) << "the discovered-hosts task ended with the window";
}

// Toasts still waiting in the overlay are destroyed along with it. The test covers that path,
// where the state has to be released although the queue never ran empty.
TEST_F(BuildUi, AWindowClosedWhileToastsWaitLetsGoOfItsStateCleanly) {
  std::weak_ptr<window::AppState> weak;
  {
    const auto state = start();
    weak = state;
    // One shows, the others wait in the overlay's queue.
    for (const char* text : {"Trusted on first use", "Host ended the session", "Connection timed out"})
      adw_toast_overlay_add_toast(state->toast_overlay.get(), adw_toast_new(text));
    testkit::run_pending();
  }
  gtk_window_close(GTK_WINDOW(weak.lock()->window.get()));
  EXPECT_TRUE(testkit::run_until([&] { return weak.expired(); }, 5s));
  // Runs what is left over after the state is gone, so that a late callback reaching for it would
  // show up inside this test.
  testkit::run_pending();
}

}  // namespace
}  // namespace lumivar::client::app
