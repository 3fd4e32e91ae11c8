#pragma once
// The DualSense output-effects block that SDL_SendGamepadEffect takes for
// PS5 pads: enable flags, the two adaptive-trigger parameter sets, the
// player LEDs and the light-bar colour. Each feedback record becomes one
// block of its own in which only its own bytes are set.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace lumivar::client::gamepad {

inline constexpr std::size_t kEffectsBlockBytes = 47;
using EffectsBlock = std::array<std::uint8_t, kEffectsBlockBytes>;

// Side 1 is the right trigger; every other side value means the left one.
inline constexpr std::uint8_t kRightTrigger = 1;
// Parameter bytes per trigger; longer lists are cut.
inline constexpr std::size_t kTriggerParamBytes = 11;

EffectsBlock lightbar_effects(std::uint8_t r, std::uint8_t g, std::uint8_t b);
// Only the five low bits name LEDs.
EffectsBlock player_leds_effects(std::uint8_t bits);
EffectsBlock trigger_effects(std::uint8_t side, std::span<const std::uint8_t> params);

}  // namespace lumivar::client::gamepad
