#pragma once
// The screenshot-scene step at the end of start-up (LUMIVAR_SHOT_SCENE).

#include <string>

#include "client/window/app_state.h"

namespace lumivar::client::app {

// Puts the window into the named scene. Scenes are not built into this
// client yet: the request is logged as such and the hosts page stays as
// start-up built it.
void run_shot_scene(const window::AppStatePtr& state, const std::string& scene);

}  // namespace lumivar::client::app
