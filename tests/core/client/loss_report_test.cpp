/*
 * Tests the loss figure and the timer that decides when to send it. loss_report_ppm turns one
 * window's counts into parts per million. LossReportWindow takes running totals, works on their
 * change since the last report, and needs reported() after a due() that gave a value to move its
 * baseline.
 */
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/client/loss_report.h"

namespace lumivar::core::client {
namespace {

using namespace std::chrono_literals;

struct PpmCase {
  std::string name;
  std::uint64_t recovered;
  std::uint64_t datagrams;
  bool dropped;
  std::uint32_t ppm;
};

TEST(LossReport, PartsPerMillion) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The base is recovered * 1,000,000 / (recovered + datagrams), a dropped frame adds 50,000, and
  // the sum is capped at 1,000,000. In the last row the product saturates at kMax and is divided
  // by kMax - 1, which leaves 1.
  const std::vector<PpmCase> cases = {
      {"nothing arrived", 0, 0, false, 0},
      {"nothing arrived but a frame was given up", 0, 0, true, 50'000},
      {"10 rebuilt of 1000", 10, 990, false, 10'000},
      {"10 rebuilt of 1000 and a frame evicted", 10, 990, true, 60'000},
      {"rounds down", 1, 2, false, 333'333},
      {"990,000 plus a dropped frame is capped", 99, 1, true, 1'000'000},
      {"only rebuilt shards", 5, 0, false, 1'000'000},
      {"huge windows saturate instead of wrapping", kMax / 2, kMax / 2, false, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loss_report_ppm(c.recovered, c.datagrams, c.dropped), c.ppm) << c.name;
  }
}

TEST(LossReport, WindowIsDueEvery750msAndCoversOnlyItsOwnDeltas) {
  const auto t0 = LossReportWindow::Clock::time_point{} + 10s;
  LossReportWindow window(t0);
  PumpCounters c{.datagrams_received = 990, .bytes_received = 0, .shards_recovered = 10, .frames_dropped = 0};

  EXPECT_EQ(window.due(c, t0 + 749ms), std::nullopt);
  // The first report covers everything since the start.
  ASSERT_EQ(window.due(c, t0 + 750ms), std::optional<std::uint32_t>(10'000));
  // The next period runs from this time and not from the 750 ms at which the report fell due,
  // hence 1501 ms below.
  window.reported(c, t0 + 751ms);

  // The timer restarts at the moment the report was queued.
  c.datagrams_received += 1000;
  // Three dropped frames still add 50,000 only once, and with no new rebuilt shards that is the
  // whole figure.
  c.frames_dropped = 3;
  EXPECT_EQ(window.due(c, t0 + 1500ms), std::nullopt);
  EXPECT_EQ(window.due(c, t0 + 1501ms), std::optional<std::uint32_t>(50'000));
  window.reported(c, t0 + 1501ms);

  // The dropped counter that no longer moves adds nothing.
  c.datagrams_received += 100;
  EXPECT_EQ(window.due(c, t0 + 3s), std::optional<std::uint32_t>(0));
}

}  // namespace
}  // namespace lumivar::core::client
