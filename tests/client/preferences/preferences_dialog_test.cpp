// GCC 14 at -O2 reports a false maybe-uninitialized where the queue moves a
// GamepadCmd (a variant holding a shared_ptr) out of its deque.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/config_dir.h"
#include "client/file_io.h"
#include "client/preferences/preferences_dialog.h"
#include "tests/client/temp_home.h"
#include "tests/testkit/gtk_main_loop.h"
#include "tests/testkit/widget_tree.h"

namespace lumivar::client::preferences {
namespace {

using namespace std::chrono_literals;
using gamepad::GamepadCmd;
using gamepad::PadInfo;
using gamepad::SelectPadCmd;
using testkit::row_subtitle;
using testkit::row_title;

// The dialog over a window, with the service's slots and command queue as
// the test sets them.
class Preferences : public testing::TempHome {
 protected:
  // The window gets some content and is presented, because the dialog is shown over it and the
  // tests wait for it to appear on screen.
  void SetUp() override {
    TempHome::SetUp();
    window_ = ADW_WINDOW(adw_window_new());
    gtk_window_set_default_size(GTK_WINDOW(window_), 1100, 720);
    adw_window_set_content(window_, gtk_label_new("main"));
    gtk_window_present(GTK_WINDOW(window_));
    // The dialog is given the sending end, while the fixture keeps the receiving end and so stands
    // in for the gamepad service.
    auto [tx, rx] = core::make_unbounded_queue<GamepadCmd>();
    cmd_tx_ = std::move(tx);
    cmd_rx_ = std::move(rx);
  }
  void TearDown() override {
    // Removes a dialog that a test left open, without waiting for an ordinary close.
    if (AdwDialog* d = adw_window_get_visible_dialog(window_)) adw_dialog_force_close(d);
    gtk_window_destroy(GTK_WINDOW(window_));
    testkit::run_pending();
    TempHome::TearDown();
  }

  // Shows the dialog with the fixture's settings, slots and queue, waits until it is on screen and
  // then indexes its rows by title. May be called again after close(); the assignment then
  // replaces the pointers to the rows of the earlier dialog.
  void open() {
    dialog_ = show_settings_dialog(GTK_WIDGET(window_), settings_, slots_, cmd_tx_);
    testkit::run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(dialog_.get())); }, 5s);
    for (GtkWidget* row : testkit::of_type(GTK_WIDGET(dialog_.get()), ADW_TYPE_PREFERENCES_ROW)) rows_[row_title(row)] = row;
  }
  // Closes the dialog as a user would and waits for its signal. Saving belongs to closing, so
  // settings should be read only after this returns.
  void close() {
    bool closed = false;
    // The plus sign turns the lambda into a plain function pointer, which the callback macro
    // needs. The swapped form of connecting passes the address of the flag as the first argument.
    g_signal_connect_swapped(dialog_.get(), "closed", G_CALLBACK(+[](bool* f) { *f = true; }), &closed);
    adw_dialog_close(dialog_.get());
    ASSERT_TRUE(testkit::run_until([&] { return closed; }, 5s));
  }
  // Gives null for an unknown title, so a test that is not sure of a row has to check before using
  // it.
  GtkWidget* row(const std::string& title) {
    const auto it = rows_.find(title);
    return it == rows_.end() ? nullptr : it->second;
  }
  guint selected(const std::string& title) { return adw_combo_row_get_selected(ADW_COMBO_ROW(row(title))); }
  GtkSpinButton* bitrate() {
    // The row wraps its spin button, so the button is searched for among the row's children.
    GtkWidget* spin = testkit::find_first(row("Bitrate"), [](GtkWidget* w) { return GTK_IS_SPIN_BUTTON(w); });
    EXPECT_NE(spin, nullptr);
    return GTK_SPIN_BUTTON(spin);
  }
  void choose(const std::string& title, guint index) { adw_combo_row_set_selected(ADW_COMBO_ROW(row(title)), index); }
  // The pad choices sent so far (none = automatic).
  std::vector<std::optional<std::uint32_t>> commands() {
    std::vector<std::optional<std::uint32_t>> out;
    // Takes everything out of the queue, so a later call returns only the commands sent since this
    // one.
    for (auto c = cmd_rx_.try_recv(); c.has_value(); c = cmd_rx_.try_recv()) {
      const auto* select = std::get_if<SelectPadCmd>(&c.value());
      EXPECT_NE(select, nullptr) << "only SelectPad is sent";
      if (select != nullptr) out.push_back(select->pad_id);
    }
    return out;
  }
  Settings saved() {
    // The file is read back through the client's own parser, so tests compare whole Settings
    // values. If it is missing the expectation fails, and the empty text keeps the helper going.
    const auto text = read_file(*config_dir() / kSettingsFileName);
    EXPECT_TRUE(text.has_value()) << "the settings file was not written";
    return parse_settings(text.value_or(""));
  }

  AdwWindow* window_ = nullptr;
  // Shared with the dialog, which writes the rows' values into this same object on closing.
  std::shared_ptr<Settings> settings_ = std::make_shared<Settings>();
  gamepad::PadSlots slots_;
  core::Sender<GamepadCmd> cmd_tx_;
  core::Receiver<GamepadCmd> cmd_rx_;
  gtk::ObjectPtr<AdwDialog> dialog_;
  // Plain pointers into the open dialog, without ownership. They are of use only until that dialog
  // is gone.
  std::map<std::string, GtkWidget*> rows_;
};

TEST_F(Preferences, GroupsRowsAndTexts) {
  open();
  EXPECT_STREQ(adw_dialog_get_title(dialog_.get()), "Preferences");
  // One page of ours (the dialog keeps a search page of its own beside it).
  AdwPreferencesPage* page = adw_preferences_dialog_get_visible_page(ADW_PREFERENCES_DIALOG(dialog_.get()));
  ASSERT_NE(page, nullptr);
  std::vector<std::string> groups;
  std::vector<std::vector<std::string>> group_rows;
  // The widgets come in the order of the tree, so the comparisons below also fix the order of
  // groups and rows.
  for (GtkWidget* g : testkit::of_type(GTK_WIDGET(page), ADW_TYPE_PREFERENCES_GROUP)) {
    groups.emplace_back(adw_preferences_group_get_title(ADW_PREFERENCES_GROUP(g)));
    group_rows.emplace_back();
    for (GtkWidget* r : testkit::of_type(g, ADW_TYPE_PREFERENCES_ROW)) group_rows.back().push_back(row_title(r));
  }
  EXPECT_EQ(groups, (std::vector<std::string>{"Stream", "Input", "Audio", "About"}));
  EXPECT_EQ(group_rows, (std::vector<std::vector<std::string>>{
                            {"Resolution", "Refresh rate", "Bitrate", "Host compositor"},
                            {"Forwarded controller", "Gamepad type", "Capture system shortcuts"},
                            {"Audio channels", "Stream microphone"},
                            {"Third-party licenses"}}));

  const std::map<std::string, std::string> subtitles = {
      {"Resolution", "The host creates a virtual output at exactly this size"},
      {"Refresh rate", ""},
      {"Bitrate", "Mbit/s \u00b7 0 = host default \u00b7 run a speed test before going high"},
      {"Host compositor", "Advisory \u2014 the host falls back to auto-detect when unavailable"},
      {"Forwarded controller", "No controllers detected"},
      {"Gamepad type", "The virtual pad the host creates \u2014 Automatic matches the physical pad"},
      {"Capture system shortcuts", "Forward Alt+Tab, Super, \u2026 to the host while input is captured"},
      {"Audio channels", "Request stereo or surround (the host downmixes if its output has fewer)"},
      {"Stream microphone", "Send the default input device to the host's virtual microphone"},
      {"Third-party licenses", "Open-source software used by lumivar"},
  };
  for (const auto& [title, subtitle] : subtitles) {
    // Stops at a missing row, because the line after it reads from the pointer.
    ASSERT_NE(row(title), nullptr) << title;
    EXPECT_EQ(row_subtitle(row(title)), subtitle) << title;
  }

  EXPECT_TRUE(ADW_IS_COMBO_ROW(row("Resolution")));
  EXPECT_EQ(testkit::combo_items(row("Resolution")).size(), 5u);
  EXPECT_EQ(testkit::combo_items(row("Refresh rate")).size(), 8u);
  EXPECT_EQ(testkit::combo_items(row("Host compositor")).at(2), "wlroots (Sway/Hyprland)");
  EXPECT_EQ(testkit::combo_items(row("Gamepad type")).at(4), "DualShock 4");
  EXPECT_EQ(testkit::combo_items(row("Audio channels")).at(1), "5.1 Surround");
  // No pads have been set in the slots, so the automatic entry is alone and the subtitle above
  // says that none were detected.
  EXPECT_EQ(testkit::combo_items(row("Forwarded controller")), std::vector<std::string>{"Automatic (most recent)"});

  GtkAdjustment* range = gtk_spin_button_get_adjustment(bitrate());
  EXPECT_EQ(gtk_adjustment_get_lower(range), 0.0);
  // The limits are in Mbit/s, the unit of the row; the top value is stored as 3000000 kbit/s.
  EXPECT_EQ(gtk_adjustment_get_upper(range), 3000.0);
  EXPECT_EQ(gtk_adjustment_get_step_increment(range), 5.0);
  EXPECT_TRUE(ADW_IS_SWITCH_ROW(row("Capture system shortcuts")));
  EXPECT_TRUE(ADW_IS_SWITCH_ROW(row("Stream microphone")));

  GtkWidget* licenses = row("Third-party licenses");
  EXPECT_TRUE(gtk_list_box_row_get_activatable(GTK_LIST_BOX_ROW(licenses)));
  // The arrow tells the user that the row leads somewhere, so it is checked together with the row
  // being activatable.
  EXPECT_NE(testkit::find_first(licenses, [](GtkWidget* w) { return testkit::icon_name(w) == "go-next-symbolic"; }), nullptr);
}

TEST_F(Preferences, OpensWithTheSettingsAndClosingWithoutChangesNormalisesThem) {
  *settings_ = {.width = 1920, .height = 1080, .refresh_hz = 75, .bitrate_kbps = 20'000, .gamepad = "dualsense",
                .compositor = "sway", .inhibit_shortcuts = false, .mic_enabled = true, .audio_channels = 4};
  open();
  // Position 2 is 1920 by 1080. The settings above mix offered values with three that no list
  // contains: 75 Hz, "sway" and 4 channels.
  EXPECT_EQ(selected("Resolution"), 2u);
  EXPECT_EQ(selected("Refresh rate"), 0u) << "75 Hz is not offered";
  EXPECT_EQ(gtk_spin_button_get_value(bitrate()), 20.0);
  EXPECT_EQ(selected("Host compositor"), 0u) << "an alias shows as Automatic";
  EXPECT_EQ(selected("Gamepad type"), 2u);
  EXPECT_FALSE(adw_switch_row_get_active(ADW_SWITCH_ROW(row("Capture system shortcuts"))));
  EXPECT_TRUE(adw_switch_row_get_active(ADW_SWITCH_ROW(row("Stream microphone"))));
  EXPECT_EQ(selected("Audio channels"), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir() / kSettingsFileName)) << "nothing is saved while open";

  close();
  // Closing stores what the rows show, even if the user touched nothing. So 75 Hz becomes 0,
  // "sway" becomes "auto" and 4 channels become 2, while the values that had a matching row stay
  // the same.
  const Settings want{.width = 1920, .height = 1080, .refresh_hz = 0, .bitrate_kbps = 20'000, .gamepad = "dualsense",
                      .compositor = "auto", .inhibit_shortcuts = false, .mic_enabled = true, .audio_channels = 2};
  EXPECT_EQ(*settings_, want) << "the shared Settings take the rows' values";
  EXPECT_EQ(saved(), want);
}

TEST_F(Preferences, ChangedRowsAreSavedOnClose) {
  *settings_ = {.width = 1920, .height = 1200};
  open();
  EXPECT_EQ(selected("Resolution"), 0u) << "1920 x 1200 is not offered";
  // Position 4 is the last size, 3840 by 2160, and refresh position 5 below is 144 Hz.
  choose("Resolution", 4);
  choose("Refresh rate", 5);
  // Typed and not confirmed with Enter: closing still takes it.
  gtk_editable_set_text(GTK_EDITABLE(bitrate()), "35");
  choose("Host compositor", 3);
  choose("Gamepad type", 4);
  adw_switch_row_set_active(ADW_SWITCH_ROW(row("Capture system shortcuts")), FALSE);
  adw_switch_row_set_active(ADW_SWITCH_ROW(row("Stream microphone")), TRUE);
  choose("Audio channels", 2);
  close();
  // Each row's position is turned back into its stored form: compositor 3 is "mutter", gamepad
  // type 4 is "dualshock4", audio 2 is 8 channels, and the typed 35 becomes 35000 kbit/s.
  const Settings want{.width = 3840, .height = 2160, .refresh_hz = 144, .bitrate_kbps = 35'000,
                      .gamepad = "dualshock4", .compositor = "mutter", .inhibit_shortcuts = false,
                      .mic_enabled = true, .audio_channels = 8};
  EXPECT_EQ(saved(), want);
  EXPECT_EQ(*settings_, want);
  // The file as written: two-space JSON, keys in their fixed order.
  EXPECT_EQ(read_file(dir() / kSettingsFileName).value_or(""),
            "{\n  \"width\": 3840,\n  \"height\": 2160,\n  \"refresh_hz\": 144,\n  \"bitrate_kbps\": 35000,\n"
            "  \"gamepad\": \"dualshock4\",\n  \"compositor\": \"mutter\",\n  \"inhibit_shortcuts\": false,\n"
            "  \"mic_enabled\": true,\n  \"audio_channels\": 8\n}");

  // The next opening shows what was saved; a zero bitrate stays zero.
  open();
  // The rows belong to a new dialog here, built from the settings that the first closing left
  // behind.
  EXPECT_EQ(selected("Resolution"), 4u);
  EXPECT_EQ(selected("Audio channels"), 2u);
  gtk_spin_button_set_value(bitrate(), 0);
  // Position 0 is the native size, which is stored as a width and height of zero.
  choose("Resolution", 0);
  close();
  EXPECT_EQ(saved().bitrate_kbps, 0u);
  EXPECT_EQ(saved().width, 0u);
  EXPECT_EQ(saved().height, 0u);
}

TEST_F(Preferences, ForwardedControllerGoesToTheServiceAtOnce) {
  slots_.pads.set({{"Left Pad", 7, 1}, {"Right Pad", 9, 2}});
  // The preferred pad is given by its id. Id 9 is the second pad, so the row opens at position 2,
  // after the automatic entry.
  slots_.selected_pad.set(9u);
  open();
  EXPECT_EQ(testkit::combo_items(row("Forwarded controller")),
            (std::vector<std::string>{"Automatic (most recent)", "Left Pad", "Right Pad \u00b7 DualSense"}));
  EXPECT_EQ(row_subtitle(row("Forwarded controller")), "Exactly one controller is forwarded to the host");
  EXPECT_EQ(selected("Forwarded controller"), 2u);
  // Setting the row's first position must not be mistaken for a choice by the user, or opening the
  // dialog would already switch the pad.
  EXPECT_TRUE(commands().empty()) << "opening sends nothing";

  choose("Forwarded controller", 1);
  choose("Forwarded controller", 0);
  // Both changes arrive in order and before the dialog closes: pad 7 for position 1, then no id
  // for the automatic entry.
  EXPECT_EQ(commands(), (std::vector<std::optional<std::uint32_t>>{7u, std::nullopt}));
  close();
  // The other rows were left alone, so the defaults must also come through opening and closing
  // unchanged.
  EXPECT_EQ(saved(), Settings{}) << "the pad choice is not a setting";
}

TEST_F(Preferences, UnpluggedPreferenceOpensAsAutomaticAndAGoneServiceIsNoError) {
  slots_.pads.set({{"Left Pad", 7, 3}});
  // No connected pad has id 42, so there is no position to show for it.
  slots_.selected_pad.set(42u);
  // Assigning an empty receiver lets go of the old one, so commands sent from now on have nobody
  // to take them.
  cmd_rx_ = core::Receiver<GamepadCmd>();  // the service has ended
  open();
  EXPECT_EQ(selected("Forwarded controller"), 0u);
  // The send cannot be delivered. The dialog has to go on regardless, and the closing below must
  // still save the settings.
  choose("Forwarded controller", 1);
  close();
  EXPECT_EQ(saved(), Settings{});
}

TEST_F(Preferences, LicensesRowOpensAboutOverTheMainWindow) {
  open();
  // Emits the row's signal directly, which stands for a click on it.
  g_signal_emit_by_name(row("Third-party licenses"), "activated");
  // The preferences dialog may still be the visible one at first, so the wait looks for the type
  // of the dialog and not merely for its presence.
  ASSERT_TRUE(testkit::run_until(
      [&] {
        AdwDialog* d = adw_window_get_visible_dialog(window_);
        return d != nullptr && ADW_IS_ABOUT_DIALOG(d);
      },
      5s));
  // The dialog is fetched from the main window, which shows that About was opened over that
  // window.
  EXPECT_STREQ(adw_about_dialog_get_application_name(ADW_ABOUT_DIALOG(adw_window_get_visible_dialog(window_))),
               "lumivar");
}

}  // namespace
}  // namespace lumivar::client::preferences
