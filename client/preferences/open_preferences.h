#pragma once
// The Preferences dialog over a main window, with that window's settings and
// its controller service (the header bar's button and the "settings" scene).

#include "client/window/app_state.h"

namespace lumivar::client::preferences {

void open_preferences(const window::AppState& state);

}  // namespace lumivar::client::preferences
