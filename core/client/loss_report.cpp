/*
 * Turns the growth of the pump's counters since the last report into a loss figure. due() compares
 * the counters with the stored baseline and changes nothing, while reported() moves the baseline,
 * so due() keeps giving a figure on each call until reported() is called.
 */
#include "core/client/loss_report.h"

#include <algorithm>
#include <limits>

namespace lumivar::core::client {
namespace {
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Compares b with the room left above a, so the check itself cannot wrap.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kU64Max - a ? kU64Max : a + b; }
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > kU64Max / a ? kU64Max : a * b;
}
}  // namespace

std::uint32_t loss_report_ppm(std::uint64_t recovered_delta, std::uint64_t datagrams_delta, bool frames_dropped_moved) {
  const std::uint64_t denominator = saturating_add(datagrams_delta, recovered_delta);
  // With 5 recovered and 95 received, 5 * 1,000,000 / 100 gives 50,000 ppm. No traffic at all
  // counts as no loss.
  std::uint64_t ppm = denominator == 0 ? 0 : saturating_mul(recovered_delta, kPpmOne) / denominator;
  // The quotient is at most 1,000,000 since recovered <= denominator, unless
  // the numerator saturated; either way it fits 32 bits after the cap below.
  ppm = std::min<std::uint64_t>(ppm, std::numeric_limits<std::uint32_t>::max());
  if (frames_dropped_moved) {
    ppm = std::min<std::uint64_t>(ppm + kDroppedFramePenaltyPpm, std::numeric_limits<std::uint32_t>::max());
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(ppm, kPpmOne));
}

std::optional<std::uint32_t> LossReportWindow::due(const PumpCounters& c, Clock::time_point now) const {
  if (now - last_report_ < kLossReportInterval) return std::nullopt;
  // The counters must not go backwards: these unsigned differences would wrap to huge values.
  return loss_report_ppm(c.shards_recovered - prev_recovered_, c.datagrams_received - prev_datagrams_,
                         c.frames_dropped != prev_dropped_);
}

void LossReportWindow::reported(const PumpCounters& c, Clock::time_point at) {
  last_report_ = at;
  prev_recovered_ = c.shards_recovered;
  prev_datagrams_ = c.datagrams_received;
  prev_dropped_ = c.frames_dropped;
}

}  // namespace lumivar::core::client
