/*
 * Tables of spellings run through parse_compositor and parse_gamepad_backend, where an empty
 * optional means the word is refused. A last test ties the three forms of a preference together:
 * the wire code, the enum value and the canonical name. Every code from 0 to 4 must survive the
 * trip to an enum value and back, and the name of that value must parse to the same value.
 */
#include "core/client/preference_words.h"

#include <gtest/gtest.h>

#include <string>

namespace lumivar::core::client {
namespace {

TEST(PreferenceWords, CompositorWords) {
  // White space is trimmed at the ends only, so " KDE " parses while "k de" does not. The escaped
  // rows are UTF-8: trimming has to know multi-byte spaces, but case folding stays with ASCII
  // letters. A lone 0xff is not valid UTF-8 and must be refused like an unknown word.
  const std::pair<std::string, std::optional<Compositor>> cases[] = {
      {" KDE ", Compositor::Kwin},
      {"Hyprland", Compositor::Wlroots},
      {"GNOME", Compositor::Mutter},
      {"plasma", Compositor::Kwin},
      {"sway", Compositor::Wlroots},
      {"wlr", Compositor::Wlroots},
      {"detect", Compositor::Auto},
      {"Default", Compositor::Auto},
      {"\tgamescope\n", Compositor::Gamescope},
      {"\xc2\xa0mutter\xc2\xa0", Compositor::Mutter},            // no-break spaces
      {"\xe3\x80\x80kwin\xe2\x80\x83", Compositor::Kwin},         // ideographic and em spaces
      {"\xe2\x80\xa8sway\xc2\x85", Compositor::Wlroots},          // line separator, next line
      {"\xef\xbc\xab\xef\xbc\xa4\xef\xbc\xa5", std::nullopt},     // full-width KDE is not folded
      {"\xe2\x80\x8bkwin", std::nullopt},                        // zero-width space is not white space
      {"weston", std::nullopt},
      {"k de", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"\xc2\xa0", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const auto& [word, expect] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(parse_compositor(word), expect);
  }
}

TEST(PreferenceWords, GamepadWords) {
  // A hyphen may be part of an alias, but an inner space is never removed, so "xbox 360" is
  // refused although "x360" is known.
  const std::pair<std::string, std::optional<GamepadBackend>> cases[] = {
      {"XBOX-ONE", GamepadBackend::XboxOne},
      {"PS4", GamepadBackend::DualShock4},
      {"uinput", GamepadBackend::Xbox360},
      {"dualshock", GamepadBackend::DualShock4},
      {"ds", GamepadBackend::DualSense},
      {"ps5", GamepadBackend::DualSense},
      {"xbox1", GamepadBackend::XboxOne},
      {"Series", GamepadBackend::XboxOne},
      {"xboxseries", GamepadBackend::XboxOne},
      {"x360", GamepadBackend::Xbox360},
      {" xbox ", GamepadBackend::Xbox360},
      {"default", GamepadBackend::Auto},
      {"xbox 360", std::nullopt},
      {"ds5", std::nullopt},
      {"detect", std::nullopt},  // a compositor alias only
      {"", std::nullopt},
      {" \t ", std::nullopt},
  };
  for (const auto& [word, expect] : cases) {
    SCOPED_TRACE(word);
    EXPECT_EQ(parse_gamepad_backend(word), expect);
  }
}

TEST(PreferenceWords, CanonicalNamesAndCodesRoundTrip) {
  // Both enums use the same code range, so one loop covers them.
  for (std::uint8_t code = 0; code <= 4; ++code) {
    const Compositor c = compositor_from_code(code);
    EXPECT_EQ(code_of(c), code);
    EXPECT_EQ(parse_compositor(compositor_name(c)), c);
    const GamepadBackend g = gamepad_backend_from_code(code);
    EXPECT_EQ(code_of(g), code);
    EXPECT_EQ(parse_gamepad_backend(gamepad_backend_name(g)), g);
  }
  EXPECT_EQ(compositor_name(Compositor::Wlroots), "wlroots");
  EXPECT_EQ(gamepad_backend_name(GamepadBackend::DualShock4), "dualshock4");
  // 5 is the first code past the range and 0xff the largest byte; both fall back to Auto.
  EXPECT_EQ(compositor_from_code(5), Compositor::Auto);
  EXPECT_EQ(gamepad_backend_from_code(0xff), GamepadBackend::Auto);
}

}  // namespace
}  // namespace lumivar::core::client
