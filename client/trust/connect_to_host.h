#pragma once
// Where every way of choosing a host in the window ends: a saved host, a
// discovered one, the manual entry and --connect at start-up.

#include "client/host_target.h"
#include "client/window/app_state.h"

namespace lumivar::client::trust {

// Starts a session pinned to what is known of the host, or asks the user how
// to establish trust. While a session or speed test is under way it does
// nothing at all (no dialog, no toast).
void connect_to_host(const window::AppStatePtr& state, HostTarget target);

}  // namespace lumivar::client::trust
