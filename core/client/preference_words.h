#pragma once
// The two host-side preferences sent as one-byte codes in the Hello and
// returned, as the host resolved them, in the Welcome; and the parsers that
// turn a settings word into a code (accepting a few common aliases so that
// hand-edited settings work).

#include <cstdint>
#include <optional>
#include <string_view>

namespace lumivar::core::client {

enum class Compositor : std::uint8_t { Auto = 0, Kwin = 1, Wlroots = 2, Mutter = 3, Gamescope = 4 };

enum class GamepadBackend : std::uint8_t { Auto = 0, Xbox360 = 1, DualSense = 2, XboxOne = 3, DualShock4 = 4 };

// Trims Unicode White_Space, folds ASCII capitals only, then matches the
// alias table exactly; nullopt for an empty or unknown word.
std::optional<Compositor> parse_compositor(std::string_view word);
std::optional<GamepadBackend> parse_gamepad_backend(std::string_view word);

// The canonical names ("auto", "kwin", ...), as written to the settings and
// logged for the host's resolved values.
std::string_view compositor_name(Compositor value);
std::string_view gamepad_backend_name(GamepadBackend value);

// A wire code; codes above 4 (which a host may send) become Auto.
Compositor compositor_from_code(std::uint8_t code);
GamepadBackend gamepad_backend_from_code(std::uint8_t code);

constexpr std::uint8_t code_of(Compositor value) { return static_cast<std::uint8_t>(value); }
constexpr std::uint8_t code_of(GamepadBackend value) { return static_cast<std::uint8_t>(value); }

}  // namespace lumivar::core::client
