#pragma once
// The host's Opus side: 48 kHz sound in 20 ms packets, stereo or the 5.1 and
// 7.1 multistream layouts the client decodes (5.1: 4 streams, 2 coupled;
// 7.1: 5 streams, 3 coupled; channels in order), and the decoder the host
// uses for the client's microphone packets.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumivar::testhost {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kSoundFrameFrames = 960;  // 20 ms at 48 kHz

class OpusSoundEncoder {
 public:
  // 2, 6 or 8 channels; nullopt for any other count or when libopus refuses.
  static std::optional<OpusSoundEncoder> create(std::size_t channels);
  OpusSoundEncoder(OpusSoundEncoder&&) noexcept;
  OpusSoundEncoder& operator=(OpusSoundEncoder&&) noexcept;
  ~OpusSoundEncoder();

  // One packet from one 20 ms frame of interleaved samples; empty on failure.
  Bytes encode(std::span<const float> frame);
  std::size_t channels() const;

 private:
  struct Impl;
  explicit OpusSoundEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class OpusSoundDecoder {
 public:
  static std::optional<OpusSoundDecoder> create(std::size_t channels);
  OpusSoundDecoder(OpusSoundDecoder&&) noexcept;
  OpusSoundDecoder& operator=(OpusSoundDecoder&&) noexcept;
  ~OpusSoundDecoder();

  // Interleaved samples of one packet (up to 120 ms), or libopus's error
  // text.
  struct Decoded {
    std::vector<float> samples;
    std::string error;
  };
  Decoded decode(std::span<const std::uint8_t> packet);
  std::size_t channels() const;

 private:
  struct Impl;
  explicit OpusSoundDecoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumivar::testhost
