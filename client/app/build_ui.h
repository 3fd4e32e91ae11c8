#pragma once
// Start-up of one main window: the handler of the application's "activate".
// It loads the identity and the settings, starts the controller service and
// discovery, builds the window with its hosts page and presents it, then
// runs a screenshot scene or connects to the --connect host.

#include <functional>
#include <span>
#include <string>

#include <adwaita.h>

#include "client/app_error.h"
#include "client/discovery/discovered_host.h"
#include "client/gamepad/gamepad_handle.h"
#include "client/window/app_state.h"
#include "core/client/client_identity.h"
#include "core/support/queue.h"

namespace lumivar::client::app {

// What start-up starts; the real ones, or stand-ins that tests hand in.
struct StartupServices {
  std::function<AppResult<core::client::ClientIdentity>()> load_identity;
  std::function<gamepad::GamepadHandle()> start_gamepad;
  std::function<AppResult<core::Receiver<discovery::DiscoveredHost>>()> spawn_discovery;
};
StartupServices real_services();

// Builds and presents one window for `app` (`args` are the process
// arguments). When the identity cannot be loaded or made it logs the error
// and builds nothing: the caller ends the process with status 1. The
// returned state is for the caller to look at; the window's callbacks hold
// their own references.
AppResult<window::AppStatePtr> build_ui(AdwApplication* app, std::span<const std::string> args,
                                        const StartupServices& services);

}  // namespace lumivar::client::app
