#pragma once
// What start-up reads from the command line and the environment: the
// fullscreen (kiosk) policy, the host to connect to at start, and the
// screenshot scene that replaces that auto-connect.

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "client/host_target.h"

namespace lumivar::client::app {

// Whether an environment variable is set (to any value, the empty one too).
using EnvIsSet = std::function<bool(const char* name)>;
bool env_is_set(const char* name);

// True when an argument is exactly "--fullscreen", or SteamDeck or
// GAMESCOPE_WAYLAND_DISPLAY is set.
bool kiosk_policy(std::span<const std::string> args, const EnvIsSet& is_set = env_is_set);

// The host named after the first "--connect" (whatever the next argument
// looks like): host[:port], 9777 without a ':'. An empty, invalid or
// out-of-range port means no auto-connect. The target has no fingerprint
// and pairing is not optional.
std::optional<HostTarget> auto_connect_target(std::span<const std::string> args);

// LUMIVAR_SHOT_SCENE when it is set to a non-empty, valid UTF-8 value.
std::optional<std::string> requested_scene();

}  // namespace lumivar::client::app
