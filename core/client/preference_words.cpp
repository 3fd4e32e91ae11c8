/*
 * Converts two preferences between settings words, enum values and wire codes. Both word parsers
 * go through lookup, which trims, folds case and searches an alias table. The name functions
 * return words that are themselves in those tables, so a written name parses back to the same
 * value. Unknown words give nullopt, whereas unknown codes fall back to Auto.
 */
#include "core/client/preference_words.h"

#include <array>
#include <cstddef>
#include <string>
#include <utility>

namespace lumivar::core::client {
namespace {

// Code points with the Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Continuation bytes have the form 10xxxxxx, which lets the length helpers find a character's edge
// from either end.
bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the well-formed UTF-8 character that fills `bytes` exactly;
// nullopt for anything else (which is never white space).
std::optional<char32_t> decode_exact(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t length = 0;
  char32_t c = 0;
  // The high bits of the first byte give the length, and its remaining bits start the value.
  if (lead < 0x80) {
    length = 1;
    c = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    c = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // The caller guesses the slice from continuation bytes alone, so a cut-off character or one with
  // surplus bytes is turned away here.
  if (bytes.size() != length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (!is_continuation(b)) return std::nullopt;
    // Each further byte adds six bits: for C2 A0, 0x02 shifted by six and joined with 0x20 gives
    // 0xA0, the no-break space.
    c = (c << 6) | (b & 0x3F);
  }
  return c;
}

// Needs a non-empty text. Gives 1 to 4 without checking the first byte, which is left to
// decode_exact.
std::size_t leading_char_length(std::string_view text) {
  std::size_t n = 1;
  while (n < text.size() && n < 4 && is_continuation(static_cast<unsigned char>(text[n]))) ++n;
  return n;
}

// Counts back from the end over continuation bytes and includes the byte that stops the count, so
// a text ending in C2 A0 gives 2. The text must not be empty.
std::size_t trailing_char_length(std::string_view text) {
  std::size_t n = 1;
  while (n < text.size() && n < 4 && is_continuation(static_cast<unsigned char>(text[text.size() - n]))) ++n;
  return n;
}

// Malformed bytes end the trimming and stay in the word, which then matches no alias. The result
// is a view into the caller's text.
std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = leading_char_length(text);
    const auto c = decode_exact(text.substr(0, n));
    if (!c || !is_white_space(*c)) break;
    text.remove_prefix(n);
  }
  // A text of nothing but white space is already empty by now, so this loop is skipped.
  while (!text.empty()) {
    const std::size_t n = trailing_char_length(text);
    const auto c = decode_exact(text.substr(text.size() - n));
    if (!c || !is_white_space(*c)) break;
    text.remove_suffix(n);
  }
  return text;
}

// Only A-Z are folded: letters outside ASCII must not match an alias.
std::string fold_ascii(std::string_view text) {
  // Plain range checks keep the result independent of the locale, which std::tolower would not.
  std::string out(text);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// The table's type supplies T and N, so one body serves both preferences. " KDE " is trimmed to
// "KDE", folded to "kde" and found as Kwin.
template <typename T, std::size_t N>
std::optional<T> lookup(std::string_view word, const std::array<std::pair<std::string_view, T>, N>& aliases) {
  const std::string_view trimmed = trim_white_space(word);
  if (trimmed.empty()) return std::nullopt;
  const std::string folded = fold_ascii(trimmed);
  for (const auto& [alias, value] : aliases)
    if (alias == folded) return value;
  return std::nullopt;
}

// Aliases must be in lower case, since only the searched word is folded. The count is written out
// and has to grow with the list: extra entries do not compile if it is too small.
constexpr std::array<std::pair<std::string_view, Compositor>, 13> kCompositorAliases = {{
    {"auto", Compositor::Auto},
    {"detect", Compositor::Auto},
    {"default", Compositor::Auto},
    {"kwin", Compositor::Kwin},
    {"kde", Compositor::Kwin},
    {"plasma", Compositor::Kwin},
    {"wlroots", Compositor::Wlroots},
    {"wlr", Compositor::Wlroots},
    {"sway", Compositor::Wlroots},
    {"hyprland", Compositor::Wlroots},
    {"mutter", Compositor::Mutter},
    {"gnome", Compositor::Mutter},
    {"gamescope", Compositor::Gamescope},
}};

// Near-identical words can differ in value: "xbox" means Xbox360, while "xbox1" and "xbox-one"
// mean XboxOne.
constexpr std::array<std::pair<std::string_view, GamepadBackend>, 19> kGamepadAliases = {{
    {"auto", GamepadBackend::Auto},
    {"default", GamepadBackend::Auto},
    {"xbox360", GamepadBackend::Xbox360},
    {"xbox", GamepadBackend::Xbox360},
    {"x360", GamepadBackend::Xbox360},
    {"uinput", GamepadBackend::Xbox360},
    {"dualsense", GamepadBackend::DualSense},
    {"ds", GamepadBackend::DualSense},
    {"ps5", GamepadBackend::DualSense},
    {"xboxone", GamepadBackend::XboxOne},
    {"xone", GamepadBackend::XboxOne},
    {"xbox1", GamepadBackend::XboxOne},
    {"xbox-one", GamepadBackend::XboxOne},
    {"series", GamepadBackend::XboxOne},
    {"xboxseries", GamepadBackend::XboxOne},
    {"dualshock4", GamepadBackend::DualShock4},
    {"dualshock", GamepadBackend::DualShock4},
    {"ds4", GamepadBackend::DualShock4},
    {"ps4", GamepadBackend::DualShock4},
}};

}  // namespace

// A caller can tell a chosen "auto", which gives Auto, from a word that was not understood, which
// gives nullopt.
std::optional<Compositor> parse_compositor(std::string_view word) { return lookup(word, kCompositorAliases); }

std::optional<GamepadBackend> parse_gamepad_backend(std::string_view word) { return lookup(word, kGamepadAliases); }

std::string_view compositor_name(Compositor value) {
  switch (value) {
    case Compositor::Auto: return "auto";
    case Compositor::Kwin: return "kwin";
    case Compositor::Wlroots: return "wlroots";
    case Compositor::Mutter: return "mutter";
    case Compositor::Gamescope: return "gamescope";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "auto";
}

std::string_view gamepad_backend_name(GamepadBackend value) {
  switch (value) {
    case GamepadBackend::Auto: return "auto";
    case GamepadBackend::Xbox360: return "xbox360";
    case GamepadBackend::DualSense: return "dualsense";
    case GamepadBackend::XboxOne: return "xboxone";
    case GamepadBackend::DualShock4: return "dualshock4";
  }
  return "auto";
}

// Relies on the codes running from 0 without gaps and on Gamescope being the highest: 4 gives
// Gamescope and 5 gives Auto. An enumerator added after it would turn into Auto until this bound
// is moved.
Compositor compositor_from_code(std::uint8_t code) {
  return code <= code_of(Compositor::Gamescope) ? static_cast<Compositor>(code) : Compositor::Auto;
}

// The same holds here, with DualShock4 as the highest code.
GamepadBackend gamepad_backend_from_code(std::uint8_t code) {
  return code <= code_of(GamepadBackend::DualShock4) ? static_cast<GamepadBackend>(code) : GamepadBackend::Auto;
}

}  // namespace lumivar::core::client
