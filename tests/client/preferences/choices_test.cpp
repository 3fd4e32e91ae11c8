/*
 * Checks the tables behind the preference rows and the conversions between a stored setting and a
 * position in a drop-down list. A setting that is not offered maps to position 0, and the ways
 * back accept positions beyond the end. Bitrate is shown in Mbit/s and stored in kbit/s. The
 * forwarded controller is handled apart, as its list depends on the pads that are connected.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/preferences/choices.h"

namespace lumivar::client::preferences {
namespace {

using gamepad::PadInfo;

TEST(Choices, Labels) {
  // The order of the labels matters as much as their text, because a row reports only the position
  // that was chosen.
  EXPECT_EQ(resolution_labels(), (std::vector<std::string>{"Native display", "1280 \u00d7 720", "1920 \u00d7 1080",
                                                          "2560 \u00d7 1440", "3840 \u00d7 2160"}));
  EXPECT_EQ(refresh_labels(), (std::vector<std::string>{"Native", "30 Hz", "60 Hz", "90 Hz", "120 Hz", "144 Hz",
                                                       "165 Hz", "240 Hz"}));
  EXPECT_EQ(word_labels(compositors()), (std::vector<std::string>{"Automatic", "KWin", "wlroots (Sway/Hyprland)",
                                                                 "Mutter (GNOME)", "gamescope"}));
  EXPECT_EQ(word_labels(gamepad_types()),
            (std::vector<std::string>{"Automatic", "Xbox 360", "DualSense", "Xbox One", "DualShock 4"}));
  EXPECT_EQ(audio_channel_labels(), (std::vector<std::string>{"Stereo", "5.1 Surround", "7.1 Surround"}));
}

TEST(Choices, SettingsToPosition) {
  // A setting is found only by an exact match: both width and height, or the stored word in its
  // own spelling. Anything else gives 0, the first entry, so 1920 by 1200 becomes the native size
  // and not the nearest one.
  const struct {
    const char* what;
    std::size_t got, want;
  } cases[] = {
      {"1920x1080", resolution_index(1920, 1080), 2},
      {"0x0", resolution_index(0, 0), 0},
      {"1920x1200 is not offered", resolution_index(1920, 1200), 0},
      {"width alone matches nothing", resolution_index(3840, 0), 0},
      {"60 Hz", refresh_index(60), 2},
      {"240 Hz", refresh_index(240), 7},
      {"75 Hz is not offered", refresh_index(75), 0},
      {"compositor kwin", word_index(compositors(), "kwin"), 1},
      {"compositor KWin (a label, not the stored word)", word_index(compositors(), "KWin"), 0},
      {"compositor sway (an alias session start accepts)", word_index(compositors(), "sway"), 0},
      {"gamepad dualshock4", word_index(gamepad_types(), "dualshock4"), 4},
      {"gamepad DualSense", word_index(gamepad_types(), "DualSense"), 0},
      {"6 channels", audio_channels_index(6), 1},
      {"8 channels", audio_channels_index(8), 2},
      {"4 channels", audio_channels_index(4), 0},
      {"0 channels", audio_channels_index(0), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(Choices, PositionToSettingsTakesTheLastEntryPastTheEnd) {
  EXPECT_EQ(resolution_at(2).width, 1920u);
  EXPECT_EQ(resolution_at(2).height, 1080u);
  // Only five sizes are offered, so position 99 is taken as the last, 3840 by 2160.
  EXPECT_EQ(resolution_at(99).width, 3840u);
  EXPECT_EQ(refresh_at(0), 0u);
  EXPECT_EQ(refresh_at(99), 240u);
  EXPECT_EQ(word_at(compositors(), 2), "wlroots");
  EXPECT_EQ(word_at(compositors(), 99), "gamescope");
  EXPECT_EQ(word_at(gamepad_types(), 3), "xboxone");
  EXPECT_EQ(audio_channels_at(1), 6);
  EXPECT_EQ(audio_channels_at(2), 8);
  EXPECT_EQ(audio_channels_at(0), 2);
  // Audio differs from the other lists: a position past the end gives stereo, not the 8 channels
  // of the last entry.
  EXPECT_EQ(audio_channels_at(99), 2);
}

TEST(Choices, BitrateRowWorksInMbits) {
  EXPECT_EQ(bitrate_mbps(20'000), 20.0);
  EXPECT_EQ(bitrate_mbps(0), 0.0);
  EXPECT_EQ(bitrate_mbps(1'500), 1.5);
  EXPECT_EQ(bitrate_kbps(35), 35'000u);
  EXPECT_EQ(bitrate_kbps(0), 0u);
  EXPECT_EQ(bitrate_kbps(3000), 3'000'000u);
  // 1.9999 times 1000 is 1999.9, and the fraction is cut off, not rounded.
  EXPECT_EQ(bitrate_kbps(1.9999), 1'999u) << "truncated";
  EXPECT_EQ(bitrate_kbps(-5), 0u);
  EXPECT_EQ(bitrate_kbps(std::numeric_limits<double>::quiet_NaN()), 0u);
  // The product would be 1e15, far beyond 32 bits, so the result stops at the largest value.
  // Negative numbers and NaN give 0 instead, as the lines above check.
  EXPECT_EQ(bitrate_kbps(1e12), std::numeric_limits<std::uint32_t>::max());
}

TEST(Choices, ForwardedController) {
  // The third value decides the suffix in the label: 2, 3 and 4 add a controller name. With 1, and
  // with the unknown 9, the pad's name stands alone.
  const std::vector<PadInfo> pads = {{"Pad One", 11, 1}, {"Pad Two", 22, 2}, {"Pad Three", 33, 3}, {"Pad Four", 44, 4},
                                     {"Odd Pad", 55, 9}};
  EXPECT_EQ(forwarded_pad_labels(pads),
            (std::vector<std::string>{"Automatic (most recent)", "Pad One", "Pad Two \u00b7 DualSense",
                                      "Pad Three \u00b7 Xbox One", "Pad Four \u00b7 DualShock 4", "Odd Pad"}));
  EXPECT_EQ(forwarded_pad_labels({}), std::vector<std::string>{"Automatic (most recent)"});

  // Position 0 is the automatic choice, so the pads start at 1 and id 22, second in the list, is
  // found at 2.
  EXPECT_EQ(forwarded_pad_index(pads, std::nullopt), 0u);
  EXPECT_EQ(forwarded_pad_index(pads, 22u), 2u);
  EXPECT_EQ(forwarded_pad_index(pads, 77u), 0u) << "a pad that was unplugged";

  // The way back uses the ids alone: position n means the id at n - 1. With two ids, position 3
  // lies past the end and counts as automatic, as 0 does.
  const std::vector<std::uint32_t> ids = {11, 22};
  EXPECT_EQ(forwarded_pad_at(ids, 0), std::nullopt);
  EXPECT_EQ(forwarded_pad_at(ids, 1), 11u);
  EXPECT_EQ(forwarded_pad_at(ids, 2), 22u);
  EXPECT_EQ(forwarded_pad_at(ids, 3), std::nullopt);
  EXPECT_EQ(forwarded_pad_at({}, 1), std::nullopt);
}

}  // namespace
}  // namespace lumivar::client::preferences
