#pragma once
// The host's channel layouts: how many channels a session's sound has, how
// a surround stream is split into Opus streams, and where each channel
// plays.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace lumivar::client::audio {

// Samples per channel of the longest Opus frame (120 ms at 48 kHz): the
// room decoding needs.
inline constexpr std::size_t kMaxFrameSamples = 5'760;

// A surround stream as libopus's multistream decoder takes it: output
// channel i comes from decoded stream channel mapping[i].
struct SurroundLayout {
  std::uint8_t streams = 0;
  std::uint8_t coupled_streams = 0;
  std::span<const std::uint8_t> mapping;
};

// 5.1 and 7.1; nullopt for stereo (and for counts the host never sends).
std::optional<SurroundLayout> surround_layout(std::size_t channels);

enum class Speaker : std::uint8_t { FL, FR, FC, LFE, RL, RR, SL, SR };

// Where each of `channels` channels plays: FL FR; FL FR FC LFE RL RR;
// FL FR FC LFE RL RR SL SR. Any other count plays as stereo.
std::span<const Speaker> speaker_positions(std::size_t channels);

}  // namespace lumivar::client::audio
