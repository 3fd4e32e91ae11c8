/*
 * Turns stored settings into list positions and back, so that a combo row has to know only an
 * index. Labels come in the same order as the values they describe, so a position means the same
 * entry in both directions. Going in, an unlisted value falls to position 0; coming out, a
 * position beyond the list still gets a defined answer instead of an out-of-bounds read. The pad
 * functions work on a list from the caller, moved up by one to make room for the automatic entry.
 */
#include "client/preferences/choices.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <format>
#include <limits>

namespace lumivar::client::preferences {

namespace {

// The 0 × 0 entry must stay first: resolution_labels() skips one entry and puts "Native display"
// in its place. The same holds for the leading 0 in kRefreshRates.
constexpr std::array<Resolution, 5> kResolutions{{{0, 0}, {1280, 720}, {1920, 1080}, {2560, 1440}, {3840, 2160}}};
constexpr std::array<std::uint32_t, 8> kRefreshRates{0, 30, 60, 90, 120, 144, 165, 240};
constexpr std::array<WordChoice, 5> kCompositors{{{"Automatic", "auto"},
                                                  {"KWin", "kwin"},
                                                  {"wlroots (Sway/Hyprland)", "wlroots"},
                                                  {"Mutter (GNOME)", "mutter"},
                                                  {"gamescope", "gamescope"}}};
constexpr std::array<WordChoice, 5> kGamepadTypes{{{"Automatic", "auto"},
                                                   {"Xbox 360", "xbox360"},
                                                   {"DualSense", "dualsense"},
                                                   {"Xbox One", "xboxone"},
                                                   {"DualShock 4", "dualshock4"}}};
// This order is repeated in kAudioLabels and in the branches of audio_channels_index() and
// audio_channels_at(), so a change here has to be made in all of them.
constexpr std::array<std::uint8_t, 3> kAudioChannels{2, 6, 8};
constexpr std::array<std::string_view, 3> kAudioLabels{"Stereo", "5.1 Surround", "7.1 Surround"};

template <typename T>
const T& at_or_last(std::span<const T> table, std::size_t index) {
  // The table must not be empty, or size() - 1 would wrap round and the limit would be lost. With
  // the five resolutions, index 9 becomes min(9, 4) = 4, which is 3840 × 2160.
  return table[std::min(index, table.size() - 1)];
}

// The label a pad kind adds to the pad's name; none for Xbox 360 and kinds we do not know.
std::optional<std::string_view> kind_label(std::uint8_t kind) {
  switch (kind) {
    case 2: return "DualSense";
    case 3: return "Xbox One";
    case 4: return "DualShock 4";
    default: return std::nullopt;
  }
}

}  // namespace

std::span<const Resolution> resolutions() { return kResolutions; }
std::span<const std::uint32_t> refresh_rates() { return kRefreshRates; }
std::span<const WordChoice> compositors() { return kCompositors; }
std::span<const WordChoice> gamepad_types() { return kGamepadTypes; }
std::span<const std::uint8_t> audio_channel_counts() { return kAudioChannels; }

std::vector<std::string> resolution_labels() {
  std::vector<std::string> labels{"Native display"};
  for (const Resolution& r : resolutions().subspan(1)) labels.push_back(std::format("{} \u00d7 {}", r.width, r.height));
  return labels;
}

std::vector<std::string> refresh_labels() {
  std::vector<std::string> labels{"Native"};
  for (const std::uint32_t hz : refresh_rates().subspan(1)) labels.push_back(std::format("{} Hz", hz));
  return labels;
}

std::vector<std::string> word_labels(std::span<const WordChoice> choices) {
  std::vector<std::string> labels;
  for (const WordChoice& c : choices) labels.emplace_back(c.label);
  return labels;
}

std::vector<std::string> audio_channel_labels() { return {kAudioLabels.begin(), kAudioLabels.end()}; }

std::size_t resolution_index(std::uint32_t width, std::uint32_t height) {
  const auto table = resolutions();
  // Width and height must both match one entry: 1920 × 1080 gives 2, while 1920 × 1200 finds
  // nothing and gives 0.
  const auto it = std::ranges::find_if(table, [&](const Resolution& r) { return r.width == width && r.height == height; });
  return it == table.end() ? 0 : static_cast<std::size_t>(it - table.begin());
}

std::size_t refresh_index(std::uint32_t refresh_hz) {
  const auto table = refresh_rates();
  const auto it = std::ranges::find(table, refresh_hz);
  return it == table.end() ? 0 : static_cast<std::size_t>(it - table.begin());
}

std::size_t word_index(std::span<const WordChoice> choices, std::string_view word) {
  const auto it = std::ranges::find_if(choices, [&](const WordChoice& c) { return c.word == word; });
  return it == choices.end() ? 0 : static_cast<std::size_t>(it - choices.begin());
}

std::size_t audio_channels_index(std::uint8_t channels) {
  if (channels == 6) return 1;
  if (channels == 8) return 2;
  return 0;
}

Resolution resolution_at(std::size_t index) { return at_or_last(resolutions(), index); }
std::uint32_t refresh_at(std::size_t index) { return at_or_last(refresh_rates(), index); }
// The view points into the table's text; for the built-in tables that is string literals, which
// last as long as the program.
std::string_view word_at(std::span<const WordChoice> choices, std::size_t index) { return at_or_last(choices, index).word; }

std::uint8_t audio_channels_at(std::size_t index) {
  if (index == 1) return 6;
  if (index == 2) return 8;
  return 2;
}

double bitrate_mbps(std::uint32_t kbps) { return static_cast<double>(kbps) / 1000.0; }

std::uint32_t bitrate_kbps(double mbps) {
  const double kbps = mbps * 1000.0;
  // Written as a negated comparison because NaN compares false with everything; kbps <= 0.0 would
  // let it through to the cast.
  if (!(kbps > 0.0)) return 0;  // negative, zero and NaN
  constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
  // Converting a double that does not fit in 32 bits is undefined, so the limit comes before the
  // cast. 2.5 Mbit/s gives 2500, and 5000000 Mbit/s gives 4294967295.
  if (kbps >= kMax) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(kbps);
}

std::vector<std::string> forwarded_pad_labels(std::span<const gamepad::PadInfo> pads) {
  std::vector<std::string> labels{"Automatic (most recent)"};
  for (const gamepad::PadInfo& pad : pads) {
    const auto kind = kind_label(pad.kind);
    // Two pads may end up with the same label; their position tells them apart, not the text.
    labels.push_back(kind ? std::format("{} \u00b7 {}", pad.name, *kind) : pad.name);
  }
  return labels;
}

std::size_t forwarded_pad_index(std::span<const gamepad::PadInfo> pads, std::optional<std::uint32_t> selected) {
  if (!selected) return 0;
  const auto it = std::ranges::find_if(pads, [&](const gamepad::PadInfo& p) { return p.id == *selected; });
  // The added 1 steps over the automatic entry: the pad at offset 2 is shown at position 3.
  return it == pads.end() ? 0 : static_cast<std::size_t>(it - pads.begin()) + 1;
}

std::optional<std::uint32_t> forwarded_pad_at(std::span<const std::uint32_t> pad_ids, std::size_t index) {
  // With ids {7, 9}, position 2 gives 9, and positions 0 and 3 give none. Without the test for 0,
  // index - 1 would wrap round.
  if (index == 0 || index > pad_ids.size()) return std::nullopt;
  return pad_ids[index - 1];
}

}  // namespace lumivar::client::preferences
