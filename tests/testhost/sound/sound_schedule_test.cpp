/*
 * Pins down exact results for the timing of a sound stream and for its packets. The schedule tests
 * give sound_send_times a packet count and a set of faults and compare the returned offsets with a
 * grid of 20 ms per packet. The plan test takes payloads from plan_sound and wraps one with
 * sound_datagram to check sizes and byte positions.
 */
#include "testhost/sound/sound_stream.h"

#include <gtest/gtest.h>

namespace lumivar::testhost {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

TEST(SoundSchedule, SteadyIsEvery20Ms) {
  const auto at = sound_send_times(5, {}, 1);
  EXPECT_EQ(at, (std::vector<microseconds>{0us, 20'000us, 40'000us, 60'000us, 80'000us}));
}

TEST(SoundSchedule, JitterOnlyDelaysAndKeepsOrder) {
  const auto at = sound_send_times(500, {.jitter = 20ms}, 3);
  for (std::size_t i = 0; i < at.size(); ++i) {
    EXPECT_GE(at[i], microseconds(20'000 * static_cast<long>(i)));
    // The bound is twice the jitter asked for: packet 10 is due at 200 ms and may leave up to 240
    // ms.
    EXPECT_LE(at[i], microseconds(20'000 * static_cast<long>(i) + 40'000));
    if (i > 0) {
      EXPECT_GE(at[i], at[i - 1]);
    }
  }
}

TEST(SoundSchedule, BurstsHoldFivePacketsAndStallsHoldSixtyMs) {
  const auto bursts = sound_send_times(20, {.burst_every = 10}, 1);
  // Packets 5..9 leave together at packet 9's time.
  for (std::size_t i = 5; i <= 9; ++i) EXPECT_EQ(bursts[i], 180'000us) << i;
  EXPECT_EQ(bursts[4], 80'000us);
  EXPECT_EQ(bursts[10], 200'000us);

  const auto stalls = sound_send_times(20, {.stall_every = 10, .stall = 60ms}, 1);
  // From packet 9 (180 ms) nothing leaves before 240 ms.
  EXPECT_EQ(stalls[8], 160'000us);
  for (std::size_t i = 9; i <= 11; ++i) EXPECT_EQ(stalls[i], 240'000us) << i;
  // Packet 12 is due at 12 * 20 = 240 ms anyway, just as the stall ends.
  EXPECT_EQ(stalls[12], 240'000us);
  EXPECT_EQ(stalls[13], 260'000us);
}

TEST(SoundPlan, MalformedPayloadsWhereAskedAndTheDatagramLayout) {
  SoundStreamOptions o;
  o.packets = 12;
  o.bad = BadPayload::Truncated;
  o.bad_every = 4;
  const auto plan = plan_sound(o);
  ASSERT_EQ(plan.size(), 12u);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    EXPECT_EQ(plan[i].bad, i % 4 == 3) << i;
    EXPECT_EQ(plan[i].opus.size(), plan[i].bad ? 160u : 320u) << i;
  }
  const auto d = sound_datagram(0x01020304, 0x1122334455667788ull, plan[0].opus);
  // The 13 header bytes are 1 leading byte, 4 for the first number and 8 for the second, both
  // lowest byte first.
  ASSERT_EQ(d.size(), 13u + 320);
  EXPECT_EQ(d[0], 0xC9);
  EXPECT_EQ(d[1], 0x04);
  EXPECT_EQ(d[4], 0x01);
  EXPECT_EQ(d[5], 0x88);
  EXPECT_EQ(d[12], 0x11);
  SoundStreamOptions four;
  four.channels = 4;
  EXPECT_TRUE(plan_sound(four).empty());
}

}  // namespace
}  // namespace lumivar::testhost
