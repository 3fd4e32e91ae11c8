/*
 * Picks microphone datagrams out of what the client sends, decodes their Opus payloads and
 * measures the result. take() appends to a packet list and to one running PCM buffer; summary()
 * later works out sequence, timing and tone figures from both. The decoder carries state between
 * packets, so datagrams must be fed in arrival order, and callers on several threads must do their
 * own locking.
 */
#include "testhost/sound/mic_listener.h"

#include <algorithm>
#include <cmath>

#include "core/support/byte_order.h"
#include "testhost/sound/tone.h"

namespace lumivar::testhost {
namespace {

constexpr std::uint8_t kMicDatagram = 0xCB;
// One type byte, a 4-byte sequence number at offset 1 and an 8-byte time stamp at offset 5.
constexpr std::size_t kMicHeader = 13;
constexpr std::size_t kMicChannels = 2;
// What counts as the start of heard sound, and how much after it is left
// for the decoder and the source to settle.
constexpr float kOnsetLevel = 0.02f;
constexpr std::size_t kSettleFrames = 960;

}  // namespace

MicListener::MicListener() : decoder_(OpusSoundDecoder::create(kMicChannels)) {}

std::optional<MicPacketSeen> MicListener::take(std::span<const std::uint8_t> datagram) {
  // The size test comes first so that an empty datagram is not indexed.
  if (datagram.size() < kMicHeader || datagram[0] != kMicDatagram) return std::nullopt;
  MicPacketSeen seen;
  seen.seq = core::bytes::read_le<std::uint32_t>(datagram, 1);
  seen.timestamp_ns = core::bytes::read_le<std::uint64_t>(datagram, 5);
  const auto opus = datagram.subspan(kMicHeader);
  seen.opus_bytes = opus.size();
  if (decoder_) {
    auto decoded = decoder_->decode(opus);
    seen.error = decoded.error;
    seen.decoded_frames = decoded.samples.size() / kMicChannels;
    // A failed decode returns no samples: the packet is still listed with its error but adds
    // nothing here.
    pcm_.insert(pcm_.end(), decoded.samples.begin(), decoded.samples.end());
  }
  packets_.push_back(seen);
  return seen;
}

MicSummary MicListener::summary() const {
  MicSummary s;
  s.packets = packets_.size();
  if (!packets_.empty()) s.first_seq = packets_.front().seq;
  std::vector<double> steps;
  for (std::size_t i = 0; i < packets_.size(); ++i) {
    if (!packets_[i].error.empty()) ++s.decode_errors;
    if (i == 0) continue;
    // The 32-bit sum wraps, so 0 after 4294967295 counts as consecutive.
    if (packets_[i].seq != packets_[i - 1].seq + 1) s.consecutive = false;
    // The signed cast makes a time stamp that goes back a negative step; stamps 20,000,000 ns
    // apart give 20.0.
    steps.push_back(static_cast<double>(static_cast<std::int64_t>(packets_[i].timestamp_ns - packets_[i - 1].timestamp_ns)) /
                    1e6);
  }
  if (!steps.empty()) {
    std::sort(steps.begin(), steps.end());
    // An even count takes the upper middle value: 21 from 19, 20, 21 and 22.
    s.step_ms_median = steps[steps.size() / 2];
    s.step_ms_min = steps.front();
    s.step_ms_max = steps.back();
  }
  const auto left = channel_of(pcm_, kMicChannels, 0);
  const auto onset = std::find_if(left.begin(), left.end(), [](float x) { return std::fabs(x) > kOnsetLevel; });
  // If nothing passes the onset level, from lands beyond the buffer and frequency and level stay
  // 0.
  const auto from = static_cast<std::size_t>(onset - left.begin()) + kSettleFrames;
  if (from < left.size()) {
    const std::span<const float> heard(left.data() + from, left.size() - from);
    s.frequency_hz = median_frequency(heard);
    s.level = rms(heard);
  }
  return s;
}

nlohmann::ordered_json to_json(const MicPacketSeen& p) {
  nlohmann::ordered_json j = {{"seq", p.seq},
                              {"timestamp_ns", p.timestamp_ns},
                              {"opus_bytes", p.opus_bytes},
                              {"decoded_frames", p.decoded_frames}};
  if (!p.error.empty()) j["error"] = p.error;
  return j;
}

nlohmann::ordered_json to_json(const MicSummary& s) {
  return {{"packets", s.packets},
          {"first_seq", s.first_seq ? nlohmann::ordered_json(*s.first_seq) : nlohmann::ordered_json(nullptr)},
          {"consecutive", s.consecutive},
          {"step_ms_median", s.step_ms_median},
          {"step_ms_min", s.step_ms_min},
          {"step_ms_max", s.step_ms_max},
          {"frequency_hz", s.frequency_hz},
          {"level", s.level},
          {"decode_errors", s.decode_errors}};
}

}  // namespace lumivar::testhost
