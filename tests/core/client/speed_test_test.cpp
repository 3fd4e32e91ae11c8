/*
 * A SpeedTestState is taken through begin, samples and freeze, and reports are read from it at
 * each stage. Samples carry running counters, not amounts: the first one after a start is the
 * baseline, and what was delivered is the latest minus the first. The host's result freezes those
 * differences and supplies the duration and sent counts from which throughput, loss and drop are
 * worked out. A new begin clears all of it.
 */
#include "core/client/speed_test.h"

#include <gtest/gtest.h>

namespace lumivar::core::client {
namespace {

// The baseline of 100 packets and 10'000 bytes is not zero, so a report that used the raw counters
// would be wrong in every row.
SpeedTestState answered(std::uint64_t packets, std::uint64_t bytes, SpeedTestResult result) {
  SpeedTestState s;
  begin_speed_test(s);
  sample_speed_test(s, 100, 10'000);
  sample_speed_test(s, 100 + packets, 10'000 + bytes);
  freeze_speed_test(s, result);
  return s;
}

TEST(SpeedTest, ReportArithmetic) {
  struct Case {
    const char* name;
    std::uint64_t packets, bytes;
    SpeedTestResult result;
    std::uint32_t throughput_kbps;
    float loss_pct, drop_pct;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Bits per millisecond are kilobits per second: 2'500'000 * 8 / 2000 = 10'000. Loss is the
  // missing share of the packets sent, (1000 - 950) / 1000 = 5 %, and stops at 0 when more arrive.
  // Drop is measured against sent plus dropped, 10 / (990 + 10) = 1 %. A zero duration or zero
  // packets gives 0 instead of a division. In the row with 2^40 bytes over 8 ms the quotient is
  // 2^40, whose low 32 bits are 0.
  const Case cases[] = {
      {"2.5 MB over 2 s", 1000, 2'500'000, {.duration_ms = 2000, .wire_packets_sent = 1000}, 10'000, 0.0f, 0.0f},
      {"950 of 1000 arrive", 950, 0, {.duration_ms = 2000, .wire_packets_sent = 1000}, 0, 5.0f, 0.0f},
      {"1010 of 1000 arrive", 1010, 0, {.duration_ms = 2000, .wire_packets_sent = 1000}, 0, 0.0f, 0.0f},
      {"10 dropped, 990 sent", 990, 0, {.duration_ms = 2000, .wire_packets_sent = 990, .send_dropped = 10}, 0, 0.0f,
       1.0f},
      {"no duration", 10, 123'456, {.duration_ms = 0, .wire_packets_sent = 10}, 0, 0.0f, 0.0f},
      {"nothing sent", 0, 0, {.duration_ms = 1}, 0, 0.0f, 0.0f},
      {"one third lost", 2, 0, {.duration_ms = 1, .wire_packets_sent = 3}, 0, static_cast<float>(1.0 / 3.0 * 100.0),
       0.0f},
      {"bits saturate before dividing", 1, kMax - 10'000, {.duration_ms = 1}, static_cast<std::uint32_t>(kMax), 0.0f,
       0.0f},
      {"quotient keeps its low 32 bits", 1, 1ull << 40, {.duration_ms = 8}, static_cast<std::uint32_t>(1ull << 40),
       0.0f, 0.0f},
      {"32-bit counts do not wrap the drop share", 0, 0,
       {.duration_ms = 1, .wire_packets_sent = 0xffffffff, .send_dropped = 1}, 0, 100.0f,
       static_cast<float>(1.0 / 4294967296.0 * 100.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SpeedTestReport r = speed_test_report(answered(c.packets, c.bytes, c.result));
    EXPECT_EQ(r.delivered_bytes, c.bytes);
    EXPECT_EQ(r.delivered_packets, static_cast<std::uint32_t>(c.packets));
    EXPECT_EQ(r.throughput_kbps, c.throughput_kbps);
    // Exact float comparison: the expected shares are computed in double and narrowed once, so the
    // code must round the same way.
    EXPECT_EQ(r.loss_pct, c.loss_pct);
    EXPECT_EQ(r.drop_pct, c.drop_pct);
    EXPECT_EQ(r.duration_ms, c.result.duration_ms);
    EXPECT_EQ(r.wire_packets_sent, c.result.wire_packets_sent);
    EXPECT_EQ(r.send_dropped, c.result.send_dropped);
    EXPECT_TRUE(r.done);
  }
}

TEST(SpeedTest, LifecycleOfOneTest) {
  SpeedTestState s;
  EXPECT_EQ(speed_test_report(s), SpeedTestReport{});  // before any start: all zeros

  // Samples before a start are not taken.
  sample_speed_test(s, 5, 500);
  // first_packets is an optional; empty means that no baseline has been taken.
  EXPECT_FALSE(s.first_packets);

  begin_speed_test(s);
  EXPECT_TRUE(s.active);
  EXPECT_FALSE(s.done);
  EXPECT_EQ(speed_test_report(s).delivered_packets, 0u);  // no pump pass yet

  sample_speed_test(s, 1000, 100'000);
  sample_speed_test(s, 1400, 160'000);
  SpeedTestReport live = speed_test_report(s);
  // 1400 - 1000 packets and 160'000 - 100'000 bytes.
  EXPECT_EQ(live.delivered_packets, 400u);
  EXPECT_EQ(live.delivered_bytes, 60'000u);
  EXPECT_EQ(live.throughput_kbps, 0u);  // no duration until the host answers
  EXPECT_FALSE(live.done);

  freeze_speed_test(s, {.host_goodput_bytes = 70'000, .host_value = 3, .duration_ms = 480, .wire_packets_sent = 500});
  EXPECT_TRUE(s.active);  // left as it is
  // If this sample were taken, the report would show 8000 packets, not 400.
  sample_speed_test(s, 9000, 900'000);  // the pump stops sampling once answered
  SpeedTestReport final_report = speed_test_report(s);
  EXPECT_EQ(final_report.delivered_packets, 400u);
  EXPECT_EQ(final_report.delivered_bytes, 60'000u);
  // 60'000 * 8 / 480 = 1000. The rate comes from the bytes counted here; the host's 70'000 is only
  // passed through.
  EXPECT_EQ(final_report.throughput_kbps, 1000u);
  // 100 of the 500 sent are missing.
  EXPECT_EQ(final_report.loss_pct, 20.0f);
  EXPECT_EQ(final_report.host_goodput_bytes, 70'000u);
  EXPECT_EQ(final_report.host_value, 3u);
  EXPECT_TRUE(final_report.done);

  // A second start resets everything and takes new first values.
  begin_speed_test(s);
  EXPECT_FALSE(s.done);
  EXPECT_EQ(speed_test_report(s).delivered_packets, 0u);
  sample_speed_test(s, 9100, 910'000);
  sample_speed_test(s, 9150, 915'000);
  // Counted from the new baseline of 9100; the old one of 1000 would give 8150.
  EXPECT_EQ(speed_test_report(s).delivered_packets, 50u);
}

TEST(SpeedTest, ResultsWithoutSamplesOrStartFreezeZero) {
  SpeedTestState never_started;
  freeze_speed_test(never_started, {.host_goodput_bytes = 5, .duration_ms = 100, .wire_packets_sent = 10});
  // A result marks the test done but does not make it active.
  EXPECT_FALSE(never_started.active);
  const SpeedTestReport r = speed_test_report(never_started);
  EXPECT_TRUE(r.done);
  EXPECT_EQ(r.delivered_packets, 0u);
  // None of the 10 packets sent was counted, so all are lost.
  EXPECT_EQ(r.loss_pct, 100.0f);
  EXPECT_EQ(r.host_goodput_bytes, 5u);

  SpeedTestState unsampled;
  begin_speed_test(unsampled);
  freeze_speed_test(unsampled, {.duration_ms = 100});
  EXPECT_EQ(unsampled.frozen_packets, 0u);
  EXPECT_EQ(unsampled.frozen_bytes, 0u);

  // Counters that went backwards (a restarted data session) count as 0.
  SpeedTestState backwards;
  begin_speed_test(backwards);
  sample_speed_test(backwards, 100, 1000);
  // Set directly to put the latest values below the first ones. The counters are unsigned, so a
  // plain 50 - 100 would wrap to a huge number.
  backwards.latest_packets = 50;
  backwards.latest_bytes = 10;
  EXPECT_EQ(delivered_packets(backwards), 0u);
  EXPECT_EQ(delivered_bytes(backwards), 0u);
}

}  // namespace
}  // namespace lumivar::core::client
