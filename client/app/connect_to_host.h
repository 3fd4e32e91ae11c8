#pragma once
// Where every way of choosing a host in the window ends.

#include "client/host_target.h"
#include "client/window/app_state.h"

namespace lumivar::client::app {

// Decides how far the host is trusted and starts a session or asks the user.
// This client cannot connect from the window yet: the call is logged as such
// and nothing else happens (no dialog, no toast).
void connect_to_host(const window::AppStatePtr& state, HostTarget target);

// The network speed test of a saved host. Not built into this client yet:
// the call is logged as such and nothing else happens.
void show_speed_test_dialog(const window::AppStatePtr& state, HostTarget target);

}  // namespace lumivar::client::app
