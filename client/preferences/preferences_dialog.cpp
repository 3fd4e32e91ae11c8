/*
 * Builds the settings dialog from groups of rows, fills the rows from Settings and reads them back
 * when the dialog closes. The group builders return widgets for the page and leave references to
 * the value-carrying rows in one SettingsRows, which first takes the initial values and then moves
 * into the "closed" handler. The groups must be built before the values are filled in, because
 * that step uses each of those references. The forwarded controller row stays outside this path:
 * it sends a command when its selection changes and is not written to Settings.
 */
#include "client/preferences/preferences_dialog.h"

#include <string>
#include <vector>

#include "client/about/about_dialog.h"
#include "client/gtk/signal.h"
#include "client/preferences/choices.h"

namespace lumivar::client::preferences {

namespace {

// The rows whose values go back into Settings when the dialog closes.
struct SettingsRows {
  // Empty until the group builders fill them. A new row that is to be saved needs a field here, a
  // line in show_initial_values() and one in on_settings_closed().
  gtk::ObjectPtr<AdwComboRow> resolution, refresh, compositor, gamepad, audio_channels;
  gtk::ObjectPtr<GtkSpinButton> bitrate;
  gtk::ObjectPtr<AdwSwitchRow> inhibit_shortcuts, mic_enabled;
};

// The returned widget carries a floating reference, which the group takes over when the row is
// added. A null subtitle leaves the row with its title alone.
GtkWidget* combo_row(const char* title, const char* subtitle, const std::vector<std::string>& labels) {
  GtkWidget* row = adw_combo_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title);
  if (subtitle != nullptr) adw_action_row_set_subtitle(ADW_ACTION_ROW(row), subtitle);
  auto model = gtk::adopt(gtk_string_list_new(nullptr));
  // The string list copies each text, so the labels may be temporaries of the caller.
  for (const std::string& label : labels) gtk_string_list_append(model.get(), label.c_str());
  // The row takes its own reference to the model, so the local one can go when this function
  // returns.
  adw_combo_row_set_model(ADW_COMBO_ROW(row), G_LIST_MODEL(model.get()));
  return row;
}

GtkWidget* switch_row(const char* title, const char* subtitle) {
  GtkWidget* row = adw_switch_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title);
  adw_action_row_set_subtitle(ADW_ACTION_ROW(row), subtitle);
  return row;
}

GtkWidget* group(const char* title) {
  GtkWidget* g = adw_preferences_group_new();
  adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(g), title);
  return g;
}

void add(GtkWidget* to_group, GtkWidget* row) { adw_preferences_group_add(ADW_PREFERENCES_GROUP(to_group), row); }

// With nothing selected GTK returns the largest guint, which the table lookups in choices.cpp turn
// into the last entry and audio_channels_at() into stereo.
guint selected(const gtk::ObjectPtr<AdwComboRow>& row) { return adw_combo_row_get_selected(row.get()); }

void select(GtkWidget* row, std::size_t index) { adw_combo_row_set_selected(ADW_COMBO_ROW(row), static_cast<guint>(index)); }

GtkWidget* stream_group(SettingsRows& rows) {
  GtkWidget* g = group("Stream");
  GtkWidget* resolution =
      combo_row("Resolution", "The host creates a virtual output at exactly this size", resolution_labels());
  GtkWidget* refresh = combo_row("Refresh rate", nullptr, refresh_labels());
  // A row with a spin button rather than an AdwSpinRow: libadwaita 1.7's
  // spin row is missing from the accessibility tree, so a screen reader
  // could not reach the bitrate at all; this one reads as "Bitrate".
  GtkWidget* bitrate = adw_action_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(bitrate), "Bitrate");
  adw_action_row_set_subtitle(ADW_ACTION_ROW(bitrate), "Mbit/s \u00b7 0 = host default \u00b7 run a speed test before going high");
  // The button holds values to this range: a stored 5000000 kbit/s, which is 5000 Mbit/s, shows as
  // 3000.
  GtkWidget* spin = gtk_spin_button_new_with_range(0, 3000, 5);
  gtk_widget_set_valign(spin, GTK_ALIGN_CENTER);
  adw_action_row_add_suffix(ADW_ACTION_ROW(bitrate), spin);
  // Activating the row itself then leads to the spin button, so its title and subtitle respond as
  // well.
  adw_action_row_set_activatable_widget(ADW_ACTION_ROW(bitrate), spin);
  GtkWidget* compositor = combo_row("Host compositor",
                                    "Advisory \u2014 the host falls back to auto-detect when unavailable",
                                    word_labels(compositors()));
  for (GtkWidget* row : {resolution, refresh, bitrate, compositor}) add(g, row);
  rows.resolution = gtk::retain(ADW_COMBO_ROW(resolution));
  rows.refresh = gtk::retain(ADW_COMBO_ROW(refresh));
  rows.bitrate = gtk::retain(GTK_SPIN_BUTTON(spin));
  rows.compositor = gtk::retain(ADW_COMBO_ROW(compositor));
  return g;
}

GtkWidget* forwarded_controller_row(const gamepad::PadSlots& slots, core::Sender<gamepad::GamepadCmd> cmd_tx) {
  // The list and the preference are read one after the other, so the preference may name a pad
  // that is not listed; forwarded_pad_index() then picks the automatic entry.
  const std::vector<gamepad::PadInfo> pads = slots.pads.get();
  const std::optional<std::uint32_t> preference = slots.selected_pad.get();
  GtkWidget* row = combo_row("Forwarded controller",
                             pads.empty() ? "No controllers detected" : "Exactly one controller is forwarded to the host",
                             forwarded_pad_labels(pads));
  select(row, forwarded_pad_index(pads, preference));
  // The ids are kept in label order as they were at opening, so a position goes on meaning the pad
  // the user sees even if pads come or go. With ids {4, 9}, position 2 selects pad 9, and position
  // 0 sends a command without an id.
  std::vector<std::uint32_t> ids;
  for (const gamepad::PadInfo& pad : pads) ids.push_back(pad.id);
  // Connected after the initial selection: opening the dialog sends nothing.
  gtk::connect(row, "notify::selected", [ids = std::move(ids), cmd_tx = std::move(cmd_tx)](AdwComboRow* self, GParamSpec*) mutable {
    // A service that has gone takes no commands; that is not an error here.
    (void)cmd_tx.try_send(gamepad::SelectPadCmd{forwarded_pad_at(ids, adw_combo_row_get_selected(self))});
  });
  return row;
}

GtkWidget* input_group(SettingsRows& rows, const gamepad::PadSlots& slots, core::Sender<gamepad::GamepadCmd> cmd_tx) {
  GtkWidget* g = group("Input");
  GtkWidget* gamepad = combo_row("Gamepad type", "The virtual pad the host creates \u2014 Automatic matches the physical pad",
                                 word_labels(gamepad_types()));
  GtkWidget* shortcuts =
      switch_row("Capture system shortcuts", "Forward Alt+Tab, Super, \u2026 to the host while input is captured");
  // This row fills no field of SettingsRows, so closing the dialog does not touch the choice. The
  // sender moves on into the row's handler.
  add(g, forwarded_controller_row(slots, std::move(cmd_tx)));
  add(g, gamepad);
  add(g, shortcuts);
  rows.gamepad = gtk::retain(ADW_COMBO_ROW(gamepad));
  rows.inhibit_shortcuts = gtk::retain(ADW_SWITCH_ROW(shortcuts));
  return g;
}

GtkWidget* audio_group(SettingsRows& rows) {
  GtkWidget* g = group("Audio");
  // The label order has to match audio_channels_at(): position 1, "5.1 Surround", is stored as 6
  // channels.
  GtkWidget* channels = combo_row("Audio channels",
                                  "Request stereo or surround (the host downmixes if its output has fewer)",
                                  audio_channel_labels());
  GtkWidget* mic = switch_row("Stream microphone", "Send the default input device to the host's virtual microphone");
  add(g, channels);
  add(g, mic);
  rows.audio_channels = gtk::retain(ADW_COMBO_ROW(channels));
  rows.mic_enabled = gtk::retain(ADW_SWITCH_ROW(mic));
  return g;
}

GtkWidget* about_group(GtkWidget* window) {
  GtkWidget* g = group("About");
  GtkWidget* row = adw_action_row_new();
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), "Third-party licenses");
  adw_action_row_set_subtitle(ADW_ACTION_ROW(row), "Open-source software used by lumivar");
  // A click emits "activated" only on an activatable row, and the handler below depends on that
  // signal.
  gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), TRUE);
  adw_action_row_add_suffix(ADW_ACTION_ROW(row), gtk_image_new_from_icon_name("go-next-symbolic"));
  // The dialog lies inside the main window: hold the window weakly.
  gtk::connect(row, "activated", [main = gtk::WeakPtr<GtkWidget>(window)](AdwActionRow*) {
    // Once the window is gone there is nothing to lock, and the activation does nothing.
    if (auto w = main.lock()) about::show_about_dialog(w.get());
  });
  add(g, row);
  return g;
}

// Needs each field of rows to be filled. These rows have no change handlers, so setting them
// neither sends nor saves anything. A stored value without an entry, such as 7680 × 4320, shows as
// position 0.
void show_initial_values(const SettingsRows& rows, const Settings& s) {
  select(GTK_WIDGET(rows.resolution.get()), resolution_index(s.width, s.height));
  select(GTK_WIDGET(rows.refresh.get()), refresh_index(s.refresh_hz));
  gtk_spin_button_set_value(rows.bitrate.get(), bitrate_mbps(s.bitrate_kbps));
  select(GTK_WIDGET(rows.compositor.get()), word_index(compositors(), s.compositor));
  select(GTK_WIDGET(rows.gamepad.get()), word_index(gamepad_types(), s.gamepad));
  adw_switch_row_set_active(rows.inhibit_shortcuts.get(), s.inhibit_shortcuts);
  adw_switch_row_set_active(rows.mic_enabled.get(), s.mic_enabled);
  select(GTK_WIDGET(rows.audio_channels.get()), audio_channels_index(s.audio_channels));
}

// Changes the existing object in place rather than building a new one, so a setting without a row
// here keeps its value.
void on_settings_closed(const SettingsRows& rows, Settings& s) {
  const Resolution r = resolution_at(selected(rows.resolution));
  s.width = r.width;
  s.height = r.height;
  s.refresh_hz = refresh_at(selected(rows.refresh));
  // A number typed but not yet confirmed counts too.
  gtk_spin_button_update(rows.bitrate.get());
  // Has to follow the update above, because this reads the button's value and not the text in its
  // entry. A value of 25 is stored as 25000.
  s.bitrate_kbps = bitrate_kbps(gtk_spin_button_get_value(rows.bitrate.get()));
  // The word is stored, not the label: "DualShock 4" goes in as "dualshock4". The copy gives
  // Settings its own text.
  s.gamepad = std::string(word_at(gamepad_types(), selected(rows.gamepad)));
  s.compositor = std::string(word_at(compositors(), selected(rows.compositor)));
  s.inhibit_shortcuts = adw_switch_row_get_active(rows.inhibit_shortcuts.get());
  s.mic_enabled = adw_switch_row_get_active(rows.mic_enabled.get());
  s.audio_channels = audio_channels_at(selected(rows.audio_channels));
  // Comes last, so that the values saved are the ones just read from the rows.
  save_settings(s);
}

}  // namespace

gtk::ObjectPtr<AdwDialog> show_settings_dialog(GtkWidget* window, std::shared_ptr<Settings> settings,
                                               const gamepad::PadSlots& pads, core::Sender<gamepad::GamepadCmd> cmd_tx) {
  SettingsRows rows;
  GtkWidget* page = adw_preferences_page_new();
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(stream_group(rows)));
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(input_group(rows, pads, std::move(cmd_tx))));
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(audio_group(rows)));
  adw_preferences_page_add(ADW_PREFERENCES_PAGE(page), ADW_PREFERENCES_GROUP(about_group(window)));
  // Runs after the groups have filled rows and before the dialog is presented, so it opens with
  // the stored values already in place.
  show_initial_values(rows, *settings);

  auto dialog = gtk::retain(adw_preferences_dialog_new());
  adw_dialog_set_title(dialog.get(), "Preferences");
  adw_preferences_dialog_add(ADW_PREFERENCES_DIALOG(dialog.get()), ADW_PREFERENCES_PAGE(page));
  // The rows lie inside the dialog, so the dialog's handler may hold them.
  gtk::connect(dialog.get(), "closed", [rows = std::move(rows), settings = std::move(settings)](AdwDialog*) {
    // The object is shared with the caller, so the new values reach everyone who holds it; the
    // handler's pointer keeps it alive until then.
    on_settings_closed(rows, *settings);
  });
  // Presented after "closed" is connected, so that no closing can be missed.
  adw_dialog_present(dialog.get(), window);
  return dialog;
}

}  // namespace lumivar::client::preferences
