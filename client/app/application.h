#pragma once
// The window road of the program: the libadwaita application and its main
// loop, one window per activation.

#include <string>
#include <vector>

#include "client/app/build_ui.h"

namespace lumivar::client::app {

inline constexpr const char* kApplicationId = "org.lumivar.Client";

// Runs the application until its last window closes. GTK never sees the
// process arguments (it is run with none); `args` go to start-up. The
// application is non-unique while a screenshot scene is requested. Returns
// the run's exit status, or 1 when start-up could not load the identity.
int run_window_application(std::vector<std::string> args, StartupServices services = real_services());

}  // namespace lumivar::client::app
