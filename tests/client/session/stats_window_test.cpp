// The statistics arithmetic: latency samples across the host clock offset,
// the window's summary and its reset, and the keyframe-request hold-off.

#include <limits>

#include <gtest/gtest.h>

#include "client/session/keyframe_requests.h"
#include "client/session/stats_window.h"

namespace lumivar::client::session {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(LatencySample, OnlyLatenciesBetweenZeroAndTenSecondsCount) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::uint64_t now_ns;
    std::int64_t offset_ns;
    std::uint64_t capture_ns;
    std::optional<std::uint64_t> sample_us;
  };
  const Case cases[] = {
      {1'000'000'000, 0, 999'000'000, 1000},              // 1 ms
      {1'000'000'000, 0, 999'999'999, 0},                 // 1 ns: a sample of 0 us
      {1'000'000'000, 0, 1'000'000'000, std::nullopt},     // zero
      {1'000'000'000, 0, 1'000'000'001, std::nullopt},     // negative
      {10'000'000'000, 0, 1, 9'999'999},                   // just under 10 s
      {10'000'000'000, 0, 0, std::nullopt},                // 10 s
      // The host clock is 5 s ahead: its capture stamps read 5 s later.
      {1'000'000'000, 5'000'000'000, 5'999'000'000, 1000},
      {7'000'000'000, -5'000'000'000, 1'998'000'000, 2000},
      // Extremes do not wrap around 64 bits.
      {kMax, std::numeric_limits<std::int64_t>::max(), 0, std::nullopt},
      {0, kMin, kMax, std::nullopt},
      {kMax, 0, kMax - 2'000'000, 2000},
      {0, 0, kMax, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(latency_sample_us(c.now_ns, c.offset_ns, c.capture_ns), c.sample_us)
        << c.now_ns << " " << c.offset_ns << " " << c.capture_ns;
  }
}

TEST(StatsWindow, AWindowWithoutPicturesReportsZeros) {
  const auto start = Clock::now();
  StatsWindow window(start);
  EXPECT_FALSE(window.due(start + 999ms));
  EXPECT_TRUE(window.due(start + 1s));
  const auto s = window.close(start + 1s);
  EXPECT_EQ(s.frames, 0u);
  EXPECT_EQ(s.lat_p50_us, 0u);
  EXPECT_EQ(s.stats.fps, 0.0f);
  EXPECT_EQ(s.stats.mbps, 0.0f);
  EXPECT_EQ(s.stats.decode_ms, 0.0f);
  EXPECT_EQ(s.stats.latency_ms, 0.0f);
}

TEST(StatsWindow, RatesAreOverTheWindowsMeasuredLength) {
  const auto start = Clock::now();
  StatsWindow window(start);
  for (int i = 0; i < 30; ++i) window.add_picture(30'000, 2ms + 500ns, std::nullopt);
  const auto s = window.close(start + 1500ms);
  EXPECT_EQ(s.frames, 30u);  // the count, not divided by the length
  EXPECT_FLOAT_EQ(s.stats.fps, 20.0f);
  EXPECT_FLOAT_EQ(s.stats.mbps, 4.8f);
  EXPECT_FLOAT_EQ(s.stats.decode_ms, 2.0f);  // whole microseconds per picture
  EXPECT_EQ(s.stats.latency_ms, 0.0f);       // pictures without a sample still count above
}

TEST(StatsWindow, TheMedianIsTheUpperMiddleSample) {
  const std::vector<std::vector<std::uint64_t>> samples = {{3, 5}, {7}, {9, 1, 5}, {40, 10, 30, 20}};
  const std::uint64_t p50[] = {5, 7, 5, 30};
  const auto start = Clock::now();
  StatsWindow window(start);
  auto at = start;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    for (const auto us : samples[i]) window.add_picture(100, 1ms, us);
    at += 1s;
    const auto s = window.close(at);
    EXPECT_EQ(s.lat_p50_us, p50[i]) << i;
    EXPECT_FLOAT_EQ(s.stats.latency_ms, static_cast<float>(p50[i]) / 1000) << i;
    EXPECT_EQ(s.frames, samples[i].size()) << i;  // the previous window's pictures are gone
  }
}

TEST(KeyframeRequests, GrowthAsksAtMostOncePerHoldOff) {
  const auto t0 = Clock::now();
  // Losses counted before the loop (3) never ask.
  KeyframeRequests requests(3);
  struct Step {
    std::chrono::milliseconds at;
    std::uint64_t dropped;
    bool asks;
  };
  const Step steps[] = {
      {0ms, 3, false},   {10ms, 4, true},   {50ms, 5, false},  // absorbed in the hold-off
      {150ms, 5, false},                                       // ... and not asked for later
      {160ms, 6, true},  {170ms, 6, false}, {259ms, 7, false}, {260ms, 8, true},
  };
  for (const Step& s : steps) EXPECT_EQ(requests.should_request(s.dropped, t0 + s.at), s.asks) << s.at.count();
}

}  // namespace
}  // namespace lumivar::client::session
