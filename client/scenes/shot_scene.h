#pragma once
// Screenshot scenes: LUMIVAR_SHOT_SCENE puts the window into one fixed,
// repeatable state (a page or a dialog with sample data), and once it has
// settled the line "LV_SHOT_READY scene=<value>" on standard output tells an
// outside tool to take its picture.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "client/host_target.h"
#include "client/window/app_state.h"

namespace lumivar::client::scenes {

enum class Scene { Hosts, Settings, Trust, Pair };

// The short and the numbered names ("pair", "05-pair"), exactly as written;
// nullopt for any other text.
std::optional<Scene> scene_named(std::string_view name);

// Milliseconds as LUMIVAR_SHOT_SETTLE_MS counts them: unsigned 64-bit.
using SettleDelay = std::chrono::duration<std::uint64_t, std::milli>;
inline constexpr SettleDelay kDefaultSettle{900};
// LUMIVAR_SHOT_SETTLE_MS's value: a decimal unsigned 64-bit count with at
// most one leading '+'; anything else (no value, empty, not a number, out of
// range) gives the default.
SettleDelay settle_delay(std::optional<std::string_view> value);
// The same, read from the environment (text that is not UTF-8 counts as none).
SettleDelay settle_delay_from_env();

// The sample host of the trust and pair scenes; a new value on each call.
HostTarget demo_host();

// The scene step at the end of start-up, for a non-empty scene value: once
// the window is mapped, opens what the scene names on top of the hosts page
// (an unknown name is logged and shows the hosts page only), with animations
// off, then prints the ready line once, from the main loop, the settle delay
// after the first frame painted with it.
void run_shot_scene(const window::AppStatePtr& state, const std::string& scene);

// Writes "LV_SHOT_READY scene=<scene>" and a newline, and flushes.
void print_shot_ready(const std::string& scene);

}  // namespace lumivar::client::scenes
