#pragma once
// The loss figure the frame pump reports to the host: the share of
// FEC-rebuilt data shards among all shards that arrived or were rebuilt since
// the previous report, in parts per million, plus five percentage points when
// a partial frame was given up meanwhile; never above 1,000,000.

#include <chrono>
#include <cstdint>
#include <optional>

namespace lumivar::core::client {

inline constexpr std::chrono::milliseconds kLossReportInterval{750};
inline constexpr std::uint32_t kPpmOne = 1'000'000;
inline constexpr std::uint32_t kDroppedFramePenaltyPpm = 50'000;

// The data-plane counters the pump reads on each pass.
struct PumpCounters {
  std::uint64_t datagrams_received = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t shards_recovered = 0;
  std::uint64_t frames_dropped = 0;
};

std::uint32_t loss_report_ppm(std::uint64_t recovered_delta, std::uint64_t datagrams_delta, bool frames_dropped_moved);

// When the next report is due and what it covers.
class LossReportWindow {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LossReportWindow(Clock::time_point start) : last_report_(start) {}

  // The ppm to report when the interval has passed at `now`, else nullopt.
  std::optional<std::uint32_t> due(const PumpCounters& now_counters, Clock::time_point now) const;
  // Starts the next window: `at` is read after the report was queued.
  void reported(const PumpCounters& counters, Clock::time_point at);

 private:
  Clock::time_point last_report_;
  std::uint64_t prev_recovered_ = 0;
  std::uint64_t prev_datagrams_ = 0;
  std::uint64_t prev_dropped_ = 0;
};

}  // namespace lumivar::core::client
