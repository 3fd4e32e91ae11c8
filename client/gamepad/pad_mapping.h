#pragma once
// How one pad's SDL state becomes the values the host's virtual pad expects:
// XInput button bits, stick and trigger ranges, touchpad and motion units,
// and the pad family the host is told about. Pure functions, no SDL.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace lumivar::client::gamepad {

// Left X, left Y, right X, right Y, left trigger, right trigger.
inline constexpr std::size_t kAxisCount = 6;

// XInput button bits by SDL gamepad button number; 0 where the host's pad
// has no such button (misc 1 and the four paddles). The touchpad click has
// a bit of its own above the XInput ones.
inline constexpr std::array<std::uint32_t, 21> kButtonCodes = {
    0x1000, 0x2000, 0x4000, 0x8000,  // south, east, west, north
    0x0020, 0x0400, 0x0010,          // back, guide, start
    0x0040, 0x0080,                  // left stick, right stick
    0x0100, 0x0200,                  // left shoulder, right shoulder
    0x0001, 0x0002, 0x0004, 0x0008,  // d-pad up, down, left, right
    0, 0, 0, 0, 0,                   // misc 1, paddles
    0x100000,                        // touchpad click
};
// Buttons 0..14 and 20; nothing from 21 on.
inline constexpr std::uint32_t kForwardedButtons = 0x107FFF;

// L1 + R1 + Start + Select held together take the stream out of fullscreen.
inline constexpr std::array<std::uint32_t, 4> kEscapeChord = {0x0100, 0x0200, 0x0010, 0x0020};

// The host's code for an SDL gamepad button; nullopt for one not forwarded.
std::optional<std::uint32_t> button_code(int button);

// The value sent for SDL axis `axis` (0..5) at `raw`: sticks as they are
// with both Y axes pointing up, triggers reduced to 0..255.
std::int32_t axis_value(std::size_t axis, std::int16_t raw);

// A normalised touchpad coordinate as 0..65535 across the pad.
std::uint16_t touch_coordinate(float normalised);

// Gyroscope radians per second as 1/20 degree per second.
std::int16_t gyro_component(float radians_per_second);
// Accelerometer m/s^2 as 1/10000 g.
std::int16_t accel_component(float metres_per_second_squared);

// Pad families in the numbering of the Hello's controller word.
inline constexpr std::uint8_t kKindXbox360 = 1;
inline constexpr std::uint8_t kKindDualSense = 2;
inline constexpr std::uint8_t kKindXboxOne = 3;
inline constexpr std::uint8_t kKindDualShock4 = 4;

// The family of an SDL gamepad type (SDL_GamepadType's numbering); every
// type without a family of its own counts as an Xbox 360 pad.
std::uint8_t pad_kind(int sdl_gamepad_type);

}  // namespace lumivar::client::gamepad
