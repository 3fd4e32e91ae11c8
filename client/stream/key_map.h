#pragma once
// The keyboard as the host understands it: Linux key codes (evdev, the
// display server's hardware keycode minus 8) turned into Windows
// virtual-key codes.

#include <cstdint>
#include <optional>

namespace lumivar::client::stream {

// The display servers' hardware keycodes are evdev codes offset by this.
inline constexpr unsigned kEvdevKeycodeOffset = 8;

// The virtual key of an evdev code; none for codes with no counterpart on
// the host's keyboard (media keys, the Japanese and Korean input keys, ...).
// Left and right modifiers keep their sides; keypad Enter is VK_SEPARATOR.
std::optional<std::uint8_t> evdev_to_vk(std::uint16_t evdev);

}  // namespace lumivar::client::stream
