#pragma once
// The host's ear on the client's microphone: each microphone datagram's
// sequence number and time stamp, its Opus packet decoded in arrival
// order, and a summary a test (or the event log) can check: whether the
// numbers count up from 0, how far apart the time stamps are, and the
// frequency of what was heard.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testhost/sound/opus_sound.h"

namespace lumivar::testhost {

struct MicPacketSeen {
  std::uint32_t seq = 0;
  std::uint64_t timestamp_ns = 0;
  std::size_t opus_bytes = 0;
  std::size_t decoded_frames = 0;
  std::string error;  // libopus's text when the packet did not decode
};

struct MicSummary {
  std::size_t packets = 0;
  std::optional<std::uint32_t> first_seq;
  bool consecutive = true;  // each seq is the one before plus 1
  double step_ms_median = 0;  // between neighbouring time stamps
  double step_ms_min = 0;
  double step_ms_max = 0;
  double frequency_hz = 0;  // of the first channel, once sound began
  double level = 0;         // its RMS there
  std::size_t decode_errors = 0;
};

class MicListener {
 public:
  MicListener();
  // Takes one client datagram; nullopt when it is not a microphone datagram.
  std::optional<MicPacketSeen> take(std::span<const std::uint8_t> datagram);

  const std::vector<MicPacketSeen>& packets() const { return packets_; }
  // Interleaved stereo, every packet decoded in arrival order.
  const std::vector<float>& pcm() const { return pcm_; }
  MicSummary summary() const;

 private:
  std::optional<OpusSoundDecoder> decoder_;
  std::vector<MicPacketSeen> packets_;
  std::vector<float> pcm_;
};

nlohmann::ordered_json to_json(const MicPacketSeen& packet);
nlohmann::ordered_json to_json(const MicSummary& summary);

}  // namespace lumivar::testhost
