#pragma once
// Clock probing: the probe and reply messages and the choice of the offset
// between the host's and the client's wall clocks from the samples taken.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/client/control_frame.h"

namespace lumivar::core::client {

inline constexpr std::uint8_t kClockProbeType = 0x30;
inline constexpr std::uint8_t kClockReplyType = 0x31;
inline constexpr std::size_t kClockProbeBytes = 13;
inline constexpr std::size_t kClockReplyBytes = 29;
inline constexpr std::size_t kMaxClockRounds = 8;

// `client_time_ns`: wall clock, nanoseconds since the Unix epoch.
Bytes encode_clock_probe(std::uint64_t client_time_ns);

struct ClockReply {
  std::uint64_t client_time_ns = 0;    // echoed from the probe
  std::uint64_t host_receive_ns = 0;
  std::uint64_t host_send_ns = 0;
  friend bool operator==(const ClockReply&, const ClockReply&) = default;
};

// Exactly 29 bytes, "LMVc", type 0x31; anything else is not a reply.
std::optional<ClockReply> parse_clock_reply(ByteSpan message);

struct ClockSample {
  std::uint64_t t1 = 0;  // client send time, as echoed by the host
  std::uint64_t t2 = 0;  // host receive time
  std::uint64_t t3 = 0;  // host send time
  std::uint64_t t4 = 0;  // client receive time
};

struct ClockEstimate {
  std::int64_t offset_ns = 0;  // host clock minus client clock
  std::uint64_t rtt_us = 0;    // the chosen sample's round trip, rounded down
  std::size_t rounds = 0;      // samples considered
};

// The sample with the smallest round trip (a negative one counts as 0; the
// earliest wins a tie) gives the offset; nullopt without samples. The
// arithmetic is exact; an offset beyond the signed 64-bit range saturates.
std::optional<ClockEstimate> estimate_clock_offset(std::span<const ClockSample> samples);

}  // namespace lumivar::core::client
