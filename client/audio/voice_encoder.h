#pragma once
// The microphone's Opus encoder: 48 kHz stereo in VOIP mode at 64 kbit/s.
// Private to this folder.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "client/app_error.h"

namespace lumivar::client::audio {

inline constexpr std::size_t kMicChannels = 2;
// 20 ms of stereo sound at 48 kHz: 960 frames.
inline constexpr std::size_t kMicFrameSamples = 1'920;
// The encoder's output limit per packet.
inline constexpr std::size_t kMicPacketBytes = 4'000;
inline constexpr std::int32_t kMicBitrate = 64'000;

class VoiceEncoder {
 public:
  // Fails with "opus encoder: opus_encoder_create: <libopus's text>".
  static AppResult<VoiceEncoder> create();

  VoiceEncoder(VoiceEncoder&&) noexcept;
  VoiceEncoder& operator=(VoiceEncoder&&) noexcept;
  ~VoiceEncoder();

  // Encodes one frame of interleaved stereo samples into `out`; returns the
  // packet's length or "opus_encode_float: <libopus's text>".
  AppResult<std::size_t> encode(std::span<const float> frame, std::span<std::uint8_t> out);

 private:
  struct Impl;
  explicit VoiceEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumivar::client::audio
