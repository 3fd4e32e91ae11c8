/*
 * Logs the requested scene name, quoted for the log, and leaves the window state it is given
 * untouched.
 */
#include "client/app/shot_scene.h"

#include "core/support/debug_text.h"
#include "core/support/log.h"

namespace lumivar::client::app {

void run_shot_scene(const window::AppStatePtr&, const std::string& scene) {
  log::warn("lumivar_client::app", "screenshot scenes are not built into this client yet",
            log::field("scene", core::debug_quote(scene)));
}

}  // namespace lumivar::client::app
