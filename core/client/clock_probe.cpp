/*
 * Builds clock probes, parses the host's replies and reduces the collected samples to one offset
 * estimate. The sample with the shortest round trip decides, as it leaves the least room for
 * uneven delays.
 */
#include "core/client/clock_probe.h"

#include <limits>

#include "core/support/byte_order.h"
#include "core/client/handshake_magic.h"

namespace lumivar::core::client {
namespace {

// Differences of two 64-bit times need 65 bits, their sums 66.
__extension__ using Wide = __int128;

}  // namespace

Bytes encode_clock_probe(std::uint64_t client_time_ns) {
  Bytes out(kControlMagic.begin(), kControlMagic.end());
  out.push_back(kClockProbeType);
  bytes::append_le(out, client_time_ns);
  return out;
}

std::optional<ClockReply> parse_clock_reply(ByteSpan message) {
  // The exact size is tested first, which keeps message[4] and the reads below in range: the last
  // one starts at 21 and ends at byte 29.
  if (message.size() != kClockReplyBytes || !bytes::starts_with(message, kControlMagic) ||
      message[4] != kClockReplyType)
    return std::nullopt;
  return ClockReply{
      .client_time_ns = bytes::read_le<std::uint64_t>(message, 5),
      .host_receive_ns = bytes::read_le<std::uint64_t>(message, 13),
      .host_send_ns = bytes::read_le<std::uint64_t>(message, 21),
  };
}

std::optional<ClockEstimate> estimate_clock_offset(std::span<const ClockSample> samples) {
  if (samples.empty()) return std::nullopt;
  Wide best_rtt = 0;
  Wide best_offset = 0;
  bool have = false;
  for (const ClockSample& s : samples) {
    // Widened before subtracting, since unsigned 64-bit differences would wrap when the host's
    // clock is behind.
    const Wide t1 = s.t1, t2 = s.t2, t3 = s.t3, t4 = s.t4;
    // With t1=100, t2=1105, t3=1115, t4=130, the round trip is 30 - 10 = 20 and the offset is
    // (1005 + 985) / 2 = 995.
    Wide rtt = (t4 - t1) - (t3 - t2);
    if (rtt < 0) rtt = 0;
    // Division of a signed value rounds toward zero, as wanted.
    const Wide offset = ((t2 - t1) + (t3 - t4)) / 2;
    if (!have || rtt < best_rtt) {
      best_rtt = rtt;
      best_offset = offset;
      have = true;
    }
  }
  constexpr Wide kMax = std::numeric_limits<std::int64_t>::max();
  constexpr Wide kMin = std::numeric_limits<std::int64_t>::min();
  const Wide clamped = best_offset > kMax ? kMax : (best_offset < kMin ? kMin : best_offset);
  return ClockEstimate{
      .offset_ns = static_cast<std::int64_t>(clamped),
      .rtt_us = static_cast<std::uint64_t>(best_rtt / 1000),
      .rounds = samples.size(),
  };
}

}  // namespace lumivar::core::client
