#pragma once
// Decodes the host's Opus sound packets to interleaved 32-bit float samples
// at 48 kHz: a plain stereo decoder, or a multistream decoder for 5.1 and
// 7.1 laid out as the host encodes them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "client/app_error.h"

namespace lumivar::client::audio {

class SoundDecoder {
 public:
  // For 2, 6 or 8 channels; fails with libopus's reason.
  static AppResult<SoundDecoder> create(std::size_t channels);

  SoundDecoder(SoundDecoder&&) noexcept;
  SoundDecoder& operator=(SoundDecoder&&) noexcept;
  ~SoundDecoder();

  // Decodes one packet into `pcm`, which holds at most pcm.size() /
  // channels() samples per channel; an empty packet is a lost one, which
  // libopus conceals with that many samples. Returns the samples decoded per
  // channel, or libopus's reason.
  AppResult<std::size_t> decode(std::span<const std::uint8_t> packet, std::span<float> pcm);

  std::size_t channels() const;

 private:
  struct Impl;
  explicit SoundDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumivar::client::audio
