#pragma once
// The host's sound stream for tests: a tone (or silence, gated on and off)
// encoded into 20 ms Opus packets and sent as sound datagrams on a
// schedule that can be steady or uneven the way networks are (late
// packets, bursts, stalls), with malformed payloads mixed in on request.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "testhost/sound/opus_sound.h"
#include "testhost/sound/tone.h"

namespace lumivar::testhost {

class SessionHost;

struct SoundTiming {
  // Each packet leaves up to this much after its time (uniform); order is kept.
  std::chrono::milliseconds jitter{0};
  // Every `burst_every` packets, the last five are held and leave at once.
  std::size_t burst_every = 0;
  // Every `stall_every` packets, nothing leaves for `stall`; what was held
  // then leaves at once.
  std::size_t stall_every = 0;
  std::chrono::milliseconds stall{60};
};

enum class BadPayload : std::uint8_t {
  None,
  Random,       // random bytes
  Truncated,    // the first half of the real packet
  WrongLayout,  // a packet of another channel layout (stereo ↔ surround)
};
std::optional<BadPayload> parse_bad_payload(std::string_view name);

struct SoundStreamOptions {
  std::size_t channels = 2;
  ToneSpec tone;
  std::size_t packets = 250;
  // Tone in packets i with i % gate_period < gate_on, silence in the rest
  // (0: always on).
  std::size_t gate_period = 0;
  std::size_t gate_on = 0;
  SoundTiming timing;
  BadPayload bad = BadPayload::None;
  std::size_t bad_every = 0;  // packet i is malformed when i % bad_every == bad_every - 1
  std::uint64_t seed = 1;
};

struct PlannedPacket {
  std::chrono::microseconds send_at{0};  // from the start of the stream
  Bytes opus;
  bool bad = false;
};

// The whole stream, encoded in advance so that sending keeps its schedule.
// Empty when the channel count has no encoder.
std::vector<PlannedPacket> plan_sound(const SoundStreamOptions& options);

// When each packet leaves, from the start; pure.
std::vector<std::chrono::microseconds> sound_send_times(std::size_t packets, const SoundTiming& timing, std::uint64_t seed);

// A sound datagram: 0xC9, seq, time stamp, the packet.
Bytes sound_datagram(std::uint32_t seq, std::uint64_t timestamp_ns, std::span<const std::uint8_t> opus);

struct SoundReport {
  std::size_t sent = 0;
  std::size_t failed = 0;
  std::vector<std::size_t> bad;  // indexes of malformed packets
  std::vector<std::chrono::steady_clock::time_point> left;  // when each packet left
};

// Sends a plan on a thread of its own; the destructor stops and joins it.
class SoundSender {
 public:
  SoundSender(SessionHost& host, std::vector<PlannedPacket> plan, std::int64_t clock_offset_ns,
              std::function<void(const SoundReport&)> on_done = {}, bool repeat = false);
  ~SoundSender();
  SoundSender(const SoundSender&) = delete;
  SoundSender& operator=(const SoundSender&) = delete;

  // Waits until every packet has left (or the wait passes); false on time-out.
  bool wait(std::chrono::milliseconds max);
  SoundReport report();

 private:
  void run();
  SessionHost& host_;
  std::vector<PlannedPacket> plan_;
  std::int64_t clock_offset_ns_;
  std::function<void(const SoundReport&)> on_done_;
  bool repeat_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  bool done_ = false;
  SoundReport report_;
  std::thread thread_;
};

}  // namespace lumivar::testhost
