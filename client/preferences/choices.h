#pragma once
// The Preferences dialog's fixed choice lists and how a Settings value maps
// to a position in each (and back). Pure functions: the dialog shows the
// labels and moves values through these.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/gamepad/gamepad_types.h"

namespace lumivar::client::preferences {

struct Resolution {
  std::uint32_t width, height;
};
struct WordChoice {
  std::string_view label;
  std::string_view word;  // the text stored in Settings
};

std::span<const Resolution> resolutions();          // Native display, 720p .. 2160p
std::span<const std::uint32_t> refresh_rates();      // 0 (Native), 30 .. 240
std::span<const WordChoice> compositors();
std::span<const WordChoice> gamepad_types();
std::span<const std::uint8_t> audio_channel_counts();  // 2, 6, 8

std::vector<std::string> resolution_labels();    // "Native display", "1280 × 720", ...
std::vector<std::string> refresh_labels();       // "Native", "30 Hz", ...
std::vector<std::string> word_labels(std::span<const WordChoice> choices);
std::vector<std::string> audio_channel_labels();  // "Stereo", "5.1 Surround", "7.1 Surround"

// Settings value -> position: an exact match, else 0.
std::size_t resolution_index(std::uint32_t width, std::uint32_t height);
std::size_t refresh_index(std::uint32_t refresh_hz);
std::size_t word_index(std::span<const WordChoice> choices, std::string_view word);
std::size_t audio_channels_index(std::uint8_t channels);

// Position -> Settings value; a position past the end takes the last entry
// (audio channels: anything but 1 and 2 is stereo).
Resolution resolution_at(std::size_t index);
std::uint32_t refresh_at(std::size_t index);
std::string_view word_at(std::span<const WordChoice> choices, std::size_t index);
std::uint8_t audio_channels_at(std::size_t index);

// The bitrate row works in Mbit/s: stored kbit/s / 1000 on opening, and the
// spin value × 1000, clamped to 32 bits and truncated, on closing.
double bitrate_mbps(std::uint32_t kbps);
std::uint32_t bitrate_kbps(double mbps);

// "Forwarded controller": "Automatic (most recent)" and then one label per
// pad in the service's order; the name alone for Xbox 360 and unknown
// kinds, "{name} · {kind}" for DualSense, Xbox One and DualShock 4.
std::vector<std::string> forwarded_pad_labels(std::span<const gamepad::PadInfo> pads);
// The row's position for the current preference: the preferred pad's entry,
// or 0 (automatic) for no preference or a pad that is not listed.
std::size_t forwarded_pad_index(std::span<const gamepad::PadInfo> pads, std::optional<std::uint32_t> selected);
// The pad a position stands for: none for 0 and for positions past the list.
std::optional<std::uint32_t> forwarded_pad_at(std::span<const std::uint32_t> pad_ids, std::size_t index);

}  // namespace lumivar::client::preferences
