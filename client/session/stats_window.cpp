/*
 * Turns per-picture figures into one summary per window. latency_sample_us filters out implausible
 * latencies, add_picture accumulates, and close computes rates from the window's real length
 * before resetting the totals. Callers ask due first, which keeps that length at a second or more
 * and the divisor away from zero.
 */
#include "client/session/stats_window.h"

#include <algorithm>

namespace lumivar::client::session {

namespace {
// u64 + i64 - u64 does not fit 64 bits.
__extension__ using Wide = __int128;

constexpr std::size_t kLatencyRoom = 256;
constexpr Wide kMaxLatencyNs = 10'000'000'000;
}  // namespace

std::optional<std::uint64_t> latency_sample_us(std::uint64_t now_ns, std::int64_t clock_offset_ns,
                                               std::uint64_t capture_time_ns) {
  // For example, now 5,000,000,000, offset -2,000,000 and capture 4,990,000,000 leave 8,000,000
  // ns, a sample of 8000 us.
  const Wide latency_ns = Wide{now_ns} + Wide{clock_offset_ns} - Wide{capture_time_ns};
  if (latency_ns <= 0 || latency_ns >= kMaxLatencyNs) return std::nullopt;
  return static_cast<std::uint64_t>(latency_ns / 1000);
}

StatsWindow::StatsWindow(Clock::time_point start) : start_(start) { latencies_us_.reserve(kLatencyRoom); }

void StatsWindow::add_picture(std::size_t encoded_bytes, std::chrono::nanoseconds decode_time,
                              std::optional<std::uint64_t> latency_us) {
  ++frames_;
  bytes_ += encoded_bytes;
  decode_us_ += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(decode_time).count());
  if (latency_us) latencies_us_.push_back(*latency_us);
}

StatsWindow::Summary StatsWindow::close(Clock::time_point now) {
  const auto length = now - start_;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(length);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(length - whole);
  const float t = static_cast<float>(whole.count()) + static_cast<float>(nanos.count()) / 1e9f;

  Summary s;
  s.frames = frames_;
  if (!latencies_us_.empty()) {
    // A full sort is not needed: for 40, 10, 30, 20 the middle index is 2, which nth_element fills
    // with 30.
    const auto middle = latencies_us_.begin() + static_cast<std::ptrdiff_t>(latencies_us_.size() / 2);
    std::nth_element(latencies_us_.begin(), middle, latencies_us_.end());
    s.lat_p50_us = *middle;
  }
  const float frames = static_cast<float>(frames_);
  s.stats.fps = frames / t;
  s.stats.mbps = static_cast<float>(bytes_) * 8 / 1'000'000 / t;
  s.stats.decode_ms = frames_ == 0 ? 0 : static_cast<float>(decode_us_) / frames / 1000;
  s.stats.latency_ms = static_cast<float>(s.lat_p50_us) / 1000;

  // The next window starts at the instant this one ended, so no time falls between them.
  start_ = now;
  frames_ = 0;
  bytes_ = 0;
  decode_us_ = 0;
  latencies_us_.clear();
  return s;
}

}  // namespace lumivar::client::session
