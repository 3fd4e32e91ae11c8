#pragma once
// The session's statistics: per-picture latency samples and the window of
// about one second whose summary becomes a Stats message.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "client/session/session_msg.h"

namespace lumivar::client::session {

// A picture's latency in whole microseconds: the client's wall clock moved
// onto the host's clock, less the host's capture time. Only a latency
// strictly between 0 and 10 s is a sample.
std::optional<std::uint64_t> latency_sample_us(std::uint64_t now_ns, std::int64_t clock_offset_ns,
                                               std::uint64_t capture_time_ns);

class StatsWindow {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLength{1};

  explicit StatsWindow(Clock::time_point start);

  void add_picture(std::size_t encoded_bytes, std::chrono::nanoseconds decode_time,
                   std::optional<std::uint64_t> latency_us);

  bool due(Clock::time_point now) const { return now - start_ >= kLength; }

  struct Summary {
    Stats stats;
    std::uint32_t frames = 0;      // pictures in the window, not divided by its length
    std::uint64_t lat_p50_us = 0;  // upper middle sample; 0 without samples
  };
  // Sums the window up to `now` and starts the next one there.
  Summary close(Clock::time_point now);

 private:
  Clock::time_point start_;
  std::uint32_t frames_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t decode_us_ = 0;
  std::vector<std::uint64_t> latencies_us_;  // keeps its room between windows
};

}  // namespace lumivar::client::session
