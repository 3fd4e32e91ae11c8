#include "client/preferences/open_preferences.h"

#include "client/preferences/preferences_dialog.h"

namespace lumivar::client::preferences {

void open_preferences(const window::AppState& state) {
  if (!state.window) return;
  // A window started without the controller service lists no pads.
  static const gamepad::PadSlots kNoPads;
  const auto& pads = state.gamepad_handle.slots;
  show_settings_dialog(GTK_WIDGET(state.window.get()), state.settings, pads ? *pads : kNoPads,
                       state.gamepad_handle.cmd_tx);
}

}  // namespace lumivar::client::preferences
