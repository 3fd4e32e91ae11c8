#pragma once
// The data-plane session's counters. Each is its own atomic: the frame pump
// adds to them while other threads read them one by one (the set as a whole
// is not a snapshot).

#include <atomic>
#include <cstdint>

namespace lumivar::core::session {

struct SessionStats {
  std::atomic<std::uint64_t> frames_completed{0};    // frames handed out by poll_frame
  std::atomic<std::uint64_t> frames_dropped{0};      // partial frames evicted from the window
  std::atomic<std::uint64_t> datagrams_received{0};  // datagrams accepted for reassembly
  std::atomic<std::uint64_t> shards_rejected{0};     // refused shards and failed rebuilds
  std::atomic<std::uint64_t> shards_recovered{0};    // data shards rebuilt by FEC
  std::atomic<std::uint64_t> bytes_received{0};      // plaintext bytes handed to the reassembler

  static void add(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
    counter.fetch_add(n, std::memory_order_relaxed);
  }
};

}  // namespace lumivar::core::session
