/*
 * Pulls frames from the callback one by one, holds each until the bytes already sent are due at
 * the requested rate, and passes it to the socket as one batch.
 */
#include "bench/support/paced_sender.h"

#include <thread>

namespace lumivar::bench {

SendTotals send_paced(core::transport::DatagramSocket& socket, const NextFrame& next, double rate_bps,
                      std::chrono::steady_clock::time_point until) {
  using Clock = std::chrono::steady_clock;
  SendTotals t;
  const auto start = Clock::now();
  for (std::uint64_t n = 0;; ++n) {
    const auto now = Clock::now();
    if (now >= until) break;
    if (rate_bps > 0) {
      // Due times count from the start, so a late wake-up does not add up: after 1,250,000 bytes
      // at 100,000,000 bit/s, the next frame is due at 100 ms.
      const auto due = start + std::chrono::nanoseconds(
                                   static_cast<std::int64_t>(static_cast<double>(t.bytes) * 8.0 / rate_bps * 1e9));
      if (due > now) std::this_thread::sleep_until(due);
    }
    const auto datagrams = next(n);
    if (datagrams.empty()) break;
    auto sent = socket.send_batch_gso(datagrams);
    if (!sent || *sent != datagrams.size()) ++t.short_sends;
    for (const auto& d : datagrams) t.bytes += d.size();
    t.datagrams += datagrams.size();
    ++t.frames;
  }
  t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return t;
}

}  // namespace lumivar::bench
