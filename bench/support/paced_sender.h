#pragma once
// A host-side sender for loopback benchmarks: each frame's datagrams go to
// the kernel as one batch (one segmentation-offload message when their sizes
// allow, as a host sends them), frames paced so that the wire rate is the
// one asked for.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

#include "core/transport/udp_transport.h"

namespace lumivar::bench {

struct SendTotals {
  std::uint64_t bytes = 0;      // datagram bytes handed to the kernel
  std::uint64_t datagrams = 0;
  std::uint64_t frames = 0;
  std::uint64_t short_sends = 0;  // frames the kernel took only in part
  double seconds = 0;             // from the first send to the last
};

// The datagrams of frame `n`, or an empty span when there are no more.
using NextFrame = std::function<std::span<const core::transport::Datagram>(std::uint64_t n)>;

// Sends frames from `next` at `rate_bps` on the wire (0: as fast as the
// socket takes them) until they run out or `until` passes.
SendTotals send_paced(core::transport::DatagramSocket& socket, const NextFrame& next, double rate_bps,
                      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());

}  // namespace lumivar::bench
