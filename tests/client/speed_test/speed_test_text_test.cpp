#include <gtest/gtest.h>

#include "client/speed_test/speed_test_text.h"

namespace lumivar::client::speed_test {
namespace {

TEST(SpeedTestText, RecommendationIsSeventyPercentInWholeTens) {
  const struct {
    std::uint32_t throughput, recommended;
  } cases[] = {{95'432, 66'801}, {9, 0}, {10, 7}, {0, 0}, {16'000, 11'200}, {4'294'967'295u, 3'006'477'103u}};
  for (const auto& c : cases) EXPECT_EQ(recommended_kbps(c.throughput), c.recommended) << c.throughput;
}

TEST(SpeedTestText, ReportAndToast) {
  core::client::SpeedTestReport report;
  report.throughput_kbps = 95'432;
  report.loss_pct = 0.31f;
  EXPECT_EQ(report_text(report), "95 Mbit/s measured \u00b7 0.3 % loss\nRecommended bitrate: 67 Mbit/s");
  EXPECT_EQ(bitrate_set_text(66'801), "Bitrate set to 67 Mbit/s");
  EXPECT_EQ(bitrate_set_text(0), "Bitrate set to 0 Mbit/s");
  // Rounding to the shown digits: half a megabit rounds to even, as the
  // exact binary value does.
  report.throughput_kbps = 2'500;
  report.loss_pct = 12.25f;
  EXPECT_EQ(report_text(report), "2 Mbit/s measured \u00b7 12.2 % loss\nRecommended bitrate: 2 Mbit/s");
}

}  // namespace
}  // namespace lumivar::client::speed_test
