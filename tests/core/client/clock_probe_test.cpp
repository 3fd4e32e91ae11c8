#include "core/client/clock_probe.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/core/client/test_bytes.h"

namespace lumivar::core::client {
namespace {

using testing::control;

TEST(ClockProbe, ProbeCarriesTheClientTime) {
  EXPECT_EQ(encode_clock_probe(0x0102030405060708), control("30 0807060504030201"));
  EXPECT_EQ(encode_clock_probe(0).size(), 13u);
}

TEST(ClockProbe, OnlyAnExact29ByteReplyIsAccepted) {
  const Bytes reply = control("31 0100000000000000 0200000000000000 0300000000000000");
  ASSERT_EQ(parse_clock_reply(reply), (ClockReply{1, 2, 3}));

  Bytes longer = reply;
  longer.push_back(0);
  Bytes probe_type = reply;
  probe_type.at(4) = 0x30;
  Bytes foreign = reply;
  foreign.at(3) = '1';
  Bytes shorter = reply;
  shorter.pop_back();
  for (const Bytes& m : {longer, probe_type, foreign, shorter, Bytes{}}) EXPECT_FALSE(parse_clock_reply(m)) << m.size();
}

ClockSample sample_with_rtt_us(std::uint64_t rtt_us, std::int64_t offset_ns) {
  // Host processing takes 1 µs; the offset shifts the host's clock.
  const std::uint64_t t1 = 1'000'000'000;
  const std::uint64_t t4 = t1 + rtt_us * 1000 + 1000;
  const std::uint64_t mid = (t1 + t4) / 2;
    const auto shifted = [offset_ns](std::uint64_t t) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(t) + offset_ns); };
  return ClockSample{t1, shifted(mid - 500), shifted(mid + 500), t4};
}

TEST(ClockProbe, FastestSampleWinsAndTheEarliestOnATie) {
  const ClockSample samples[] = {sample_with_rtt_us(900, 11), sample_with_rtt_us(400, 22),
                                 sample_with_rtt_us(400, 33), sample_with_rtt_us(700, 44)};
  auto e = estimate_clock_offset(samples);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->offset_ns, 22);
  EXPECT_EQ(e->rtt_us, 400u);
  EXPECT_EQ(e->rounds, 4u);

  EXPECT_FALSE(estimate_clock_offset({}));
}

TEST(ClockProbe, OddSamples) {
  struct Case {
    const char* name;
    std::vector<ClockSample> samples;
    std::int64_t offset_ns;
    std::uint64_t rtt_us;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      // t4−t1 = 100, t3−t2 = −50: rtt 150 ns, offset ((−900)+(−1050))/2 rounds toward zero.
      {"host send before receive", {{1000, 100, 50, 1100}}, -975, 0},
      // rtt (100) − (5000) < 0 counts as 0 and beats a positive one found first.
      {"negative round trip wins", {{0, 10, 20, 2000}, {0, 0, 5000, 100}}, 2450, 0},
      {"offset rounds toward zero", {{0, 0, 1, 0}}, 0, 0},
      {"negative half rounds toward zero", {{10, 0, 7, 10}}, -6, 0},
      {"host far ahead saturates", {{0, kMax, kMax, 0}}, std::numeric_limits<std::int64_t>::max(), 0},
      {"host far behind saturates", {{kMax, 0, 0, kMax}}, std::numeric_limits<std::int64_t>::min(), 0},
      {"round trip wider than 64 bits", {{0, 0, 0, kMax}, {0, kMax, 0, kMax}}, -9223372036854775807, kMax / 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = estimate_clock_offset(c.samples);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->offset_ns, c.offset_ns);
    EXPECT_EQ(e->rtt_us, c.rtt_us);
    EXPECT_EQ(e->rounds, c.samples.size());
  }
}

}  // namespace
}  // namespace lumivar::core::client
