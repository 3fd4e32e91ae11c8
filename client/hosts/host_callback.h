#pragma once
// What the hosts page calls when the user picks a host: the window's
// on_connect, and on_speed_test for a saved host's speed-test button. Copies
// share what the callback captured (the window state).

#include <functional>

#include "client/host_target.h"

namespace lumivar::client::hosts {

using HostCallback = std::function<void(HostTarget)>;

}  // namespace lumivar::client::hosts
