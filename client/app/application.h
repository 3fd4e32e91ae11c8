#pragma once
// The window road of the program: the libadwaita application and its main
// loop, one window per activation.

#include <chrono>
#include <string>
#include <vector>

#include "client/app/build_ui.h"

namespace lumivar::client::app {

inline constexpr const char* kApplicationId = "org.lumivar.Client";

// How long the application, shutting down, waits for streaming sessions to
// end once it has asked them to: one pass of a session's loop and its
// releases take far less. A session still connecting does not stop.
inline constexpr std::chrono::milliseconds kSessionEndBound{5000};

// Runs the application until its last window closes. When it shuts down,
// every running session is asked to end and waited for (kSessionEndBound);
// past that bound the process ends at once with the run's status, without
// static destruction, since a session thread still runs. GTK never sees the
// process arguments (it is run with none); `args` go to start-up. The
// application is non-unique while a screenshot scene is requested. Returns
// the run's exit status, or 1 when start-up could not load the identity.
int run_window_application(std::vector<std::string> args, StartupServices services = real_services());

}  // namespace lumivar::client::app
