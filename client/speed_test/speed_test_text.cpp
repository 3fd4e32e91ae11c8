/*
 * Formats the status and toast texts of the speed test from kbit/s, rounded to whole megabits: a
 * measured 94567 shows as 95 Mbit/s, and its recommendation of 66192 as 66 Mbit/s.
 */
#include "client/speed_test/speed_test_text.h"

#include <format>

namespace lumivar::client::speed_test {

namespace {
double mbit(std::uint32_t kbps) { return static_cast<double>(kbps) / 1000.0; }
}  // namespace

std::string report_text(const core::client::SpeedTestReport& report) {
  return std::format("{:.0f} Mbit/s measured \u00b7 {:.1f} % loss\nRecommended bitrate: {:.0f} Mbit/s",
                     mbit(report.throughput_kbps), report.loss_pct, mbit(recommended_kbps(report.throughput_kbps)));
}

std::string bitrate_set_text(std::uint32_t kbps) { return std::format("Bitrate set to {:.0f} Mbit/s", mbit(kbps)); }

}  // namespace lumivar::client::speed_test
