/*
 * Tests the GF(2^16) erasure coder at two depths: Gf16Codec, which takes a whole block of slots,
 * and the engine under it, whose Encoder and Decoder are filled shard by shard and spent by one
 * successful run. Round trips encode random data, drop some shards and compare the decoded result
 * with the data, while refusal cases pin the exact error. The SIMD and route tests give the same
 * block and the same losses to each variant, so a difference can only come from the variant. Fixed
 * seeds make a failure repeatable.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/fec/gf16/gf16_engine.h"
#include "core/fec/gf16/gf16_tables.h"
#include "core/fec/gf16_codec.h"
#include "tests/core/fec/gf16_test_support.h"

namespace lumivar::core::fec {
namespace {

using testing::random_shards;

// Slots of the given lengths; -1 leaves a slot empty.
std::vector<ShardSlot> slots_of_lengths(std::initializer_list<int> lengths) {
  std::vector<ShardSlot> out;
  for (int n : lengths) {
    if (n < 0) {
      out.emplace_back();
    } else {
      out.emplace_back(Shard(static_cast<std::size_t>(n), 0x5A));
    }
  }
  return out;
}

// Data and recovery slots of a real block, with `lost` slots emptied.
std::vector<ShardSlot> block_slots(const std::vector<Shard>& data, const std::vector<Shard>& recovery,
                                   std::initializer_list<std::size_t> lost) {
  std::vector<ShardSlot> out;
  for (const auto& s : data) out.emplace_back(s);
  for (const auto& s : recovery) out.emplace_back(s);
  // Indices run over the data first and the recovery shards after it: with 4 data shards, index 5
  // empties recovery shard 1. An index past the last slot is not checked for.
  for (std::size_t i : lost) out[i].reset();
  return out;
}

TEST(Gf16Codec, RebuildsMissingDataShards) {
  std::mt19937 rng(1);
  const auto data = random_shards(4, 1200, rng);
  const Gf16Codec codec;
  const auto recovery = codec.encode(data, 2);
  ASSERT_TRUE(recovery);
  ASSERT_EQ(recovery->size(), 2u);
  // Both lost shards are data, which leaves 2 data and 2 recovery shards, exactly the 4 that
  // decoding needs.
  auto slots = block_slots(data, *recovery, {1, 3});
  const auto rebuilt = codec.reconstruct(4, 2, slots);
  ASSERT_TRUE(rebuilt) << rebuilt.error().debug();
  EXPECT_EQ(*rebuilt, data);
  // Only read: the empty slots stay empty.
  EXPECT_FALSE(slots[1]);
  EXPECT_FALSE(slots[3]);
  EXPECT_TRUE(codec.is_gf16());
}

TEST(Gf16Codec, ReconstructRefusals) {
  struct Case {
    const char* name;
    std::size_t data;
    std::size_t recovery;
    std::vector<ShardSlot> slots;
    FecError error;
  };
  // The last three rows leave data slot 1 empty on purpose. With all data present the codec
  // returns it without asking the engine, as CompleteDataSkipsTheEngine shows, and the backend
  // error would never come up. They also hold enough shards of equal length, so none of the
  // earlier refusals can answer first.
  const std::vector<Case> cases = {
      {"slot count", 4, 2, slots_of_lengths({8, 8, 8, 8, 8, 8, 8}),
       FecError::config("received length must equal data + recovery")},
      {"unequal lengths", 4, 2, slots_of_lengths({1200, -1, 1202, -1, 1200, 1200}),
       FecError::config("shards in a block must be equal length")},
      {"too few", 4, 2, slots_of_lengths({8, -1, -1, 8, -1, 8}), FecError::too_few_shards(3, 4)},
      {"odd length", 4, 2, slots_of_lengths({1201, -1, 1201, 1201, 1201, 1201}), FecError::backend("gf16 decode")},
      {"empty shards", 2, 1, slots_of_lengths({0, -1, 0}), FecError::backend("gf16 decode")},
      {"recovery past the count rule", 3, 65534, [] {
         // Data shards 0 and 2 and recovery shard 0, at slot 3, make three filled slots for three
         // data shards, so the block is not short. What remains to refuse is the pair of counts,
         // 3:65534.
         auto s = slots_of_lengths({2, -1, 2});
         s.resize(3 + 65534);
         s[3] = Shard(2);
         return s;
       }(),
       FecError::backend("gf16 decode")},
  };
  for (const auto& c : cases) {
    auto slots = c.slots;
    const auto result = Gf16Codec().reconstruct(c.data, c.recovery, slots);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": " << result.error().debug();
  }
}

TEST(Gf16Codec, CompleteDataSkipsTheEngine) {
  std::mt19937 rng(2);
  // Odd lengths and counts the engine refuses both pass when nothing is missing.
  for (const auto& [data_count, recovery, bytes] :
       {std::tuple{4u, 2u, 1200u}, std::tuple{3u, 2u, 1201u}, std::tuple{3u, 65534u, 2u}}) {
    const auto data = random_shards(data_count, bytes, rng);
    std::vector<ShardSlot> slots;
    for (const auto& s : data) slots.emplace_back(s);
    // The added slots are all empty, so no recovery shard is there and the result can only come
    // from the data slots.
    slots.resize(data_count + recovery);
    const auto result = Gf16Codec().reconstruct(data_count, recovery, slots);
    ASSERT_TRUE(result) << data_count << ":" << recovery;
    EXPECT_EQ(*result, data);
  }
}

TEST(Gf16Codec, EncodeRefusals) {
  struct Case {
    const char* name;
    std::vector<Shard> data;
    std::size_t recovery;
    FecError error;
  };
  // An odd length is a config error here, while reconstruct reports it as a backend error, so the
  // two directions can't share one expectation. In the last row the counts are one too many: 2 +
  // 65535 = 65537, past the 65536 points of the field.
  const std::vector<Case> cases = {
      {"no data", {}, 2, FecError::config("no data shards")},
      {"unequal", {Shard(64), Shard(66)}, 2, FecError::config("data shards must be equal length")},
      {"odd", {Shard(1201), Shard(1201)}, 2, FecError::config("GF(2^16) shard length must be even")},
      {"empty shards", {Shard(), Shard()}, 1, FecError::backend("gf16 encode")},
      {"past the count rule", std::vector<Shard>(2, Shard(2)), 65535, FecError::backend("gf16 encode")},
  };
  for (const auto& c : cases) {
    const auto result = Gf16Codec().encode(c.data, c.recovery);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": " << result.error().debug();
  }
  // No recovery asked for: nothing to refuse.
  const auto none = Gf16Codec().encode({}, 0);
  // The zero count is decided before the data is judged, since the same empty list is refused
  // above when 2 recovery shards are asked for.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(Gf16Engine, CountRuleAtAndPastItsLimits) {
  struct Case {
    std::size_t data;
    std::size_t recovery;
    bool ok;
  };
  // The rows fit one rule: both counts are at least 1, and the smaller, rounded up to a power of
  // two, plus the larger is at most 65536. So 3:65532 passes as 4 + 65532 = 65536 and 3:65533 is
  // one too many, while 2:65534 passes because 2 needs no rounding.
  const Case cases[] = {
      {1, 1, true},          {0, 1, false},         {1, 0, false},         {65535, 1, true},
      {65536, 1, false},     {1, 65535, true},      {1, 65536, false},     {32768, 32768, true},
      {32769, 32768, false}, {32768, 32769, false}, {2, 65534, true},      {2, 65535, false},
      {3, 65532, true},      {3, 65533, false},     {65532, 3, true},      {65533, 3, false},
      {100000, 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gf16::counts_supported(c.data, c.recovery), c.ok) << c.data << ":" << c.recovery;
  }
}

// Round trips at the largest counts of each kind, where positions reach the
// top of the field and the locator covers all 65536 points.
TEST(Gf16Engine, RoundTripAtTheLimits) {
  std::mt19937 rng(3);
  struct Case {
    std::size_t data;
    std::size_t recovery;
    std::vector<std::size_t> lost;  // data shards first, then recovery
  };
  // Each row loses data shards and keeps enough others. 65535:1 depends on its single recovery
  // shard. 2:65534 loses both data shards, so everything is rebuilt from recovery; 65535 is its
  // last slot. 65532:3 loses its first and last data shard and recovery shard 0, which leaves two
  // recovery shards for two holes.
  const std::vector<Case> cases = {
      {65535, 1, {70}},
      {2, 65534, {0, 1, 2, 65535}},
      {32768, 32768, {0, 5, 32767, 32768 + 9}},
      {65532, 3, {0, 65531, 65532}},
  };
  for (const auto& c : cases) {
    // Two bytes are one field element and the shortest length the coder accepts. That keeps a
    // block of 65536 shards at 128 KiB of payload.
    const auto data = random_shards(c.data, 2, rng);
    const auto recovery = Gf16Codec().encode(data, c.recovery);
    ASSERT_TRUE(recovery) << c.data << ":" << c.recovery;
    std::vector<ShardSlot> slots;
    for (const auto& s : data) slots.emplace_back(s);
    for (const auto& s : *recovery) slots.emplace_back(s);
    for (std::size_t i : c.lost) slots[i].reset();
    const auto rebuilt = Gf16Codec().reconstruct(c.data, c.recovery, slots);
    ASSERT_TRUE(rebuilt) << c.data << ":" << c.recovery << " " << rebuilt.error().debug();
    EXPECT_EQ(*rebuilt, data) << c.data << ":" << c.recovery;
  }
}

TEST(Gf16Engine, RefusesBadInput) {
  using gf16::EngineError;
  // Each call breaks a single rule, so the expected error doesn't depend on which check runs
  // first: 0, 63 and 7 come with counts that are fine, and the bad counts come with the good
  // length 2.
  EXPECT_EQ(gf16::Decoder::create(4, 2, 0).error(), EngineError::BadShardLength);
  EXPECT_EQ(gf16::Decoder::create(4, 2, 63).error(), EngineError::BadShardLength);
  EXPECT_EQ(gf16::Encoder::create(4, 2, 7).error(), EngineError::BadShardLength);
  EXPECT_EQ(gf16::Decoder::create(65536, 1, 2).error(), EngineError::UnsupportedCounts);
  EXPECT_EQ(gf16::Encoder::create(0, 1, 2).error(), EngineError::UnsupportedCounts);

  const Shard good(64, 1);
  const Shard short_shard(62, 1);
  auto dec = gf16::Decoder::create(4, 2, 64);
  ASSERT_TRUE(dec);
  // Data and recovery shards have separate index ranges here, 0 to 3 and 0 to 1, unlike the slots
  // of a block, where recovery follows the data.
  EXPECT_EQ(dec->add_original(4, good).error(), EngineError::IndexOutOfRange);
  EXPECT_EQ(dec->add_recovery(2, good).error(), EngineError::IndexOutOfRange);
  // A refused shard must not claim its index: index 0 is still free for the good shard added next.
  EXPECT_EQ(dec->add_original(0, short_shard).error(), EngineError::WrongShardSize);
  ASSERT_TRUE(dec->add_original(0, good));
  EXPECT_EQ(dec->add_original(0, good).error(), EngineError::DuplicateIndex);
  ASSERT_TRUE(dec->add_recovery(1, good));
  EXPECT_EQ(dec->add_recovery(1, good).error(), EngineError::DuplicateIndex);
  ASSERT_TRUE(dec->add_original(2, good));
  // Data shards 0 and 2 and recovery shard 1 make three of the four needed; the refused duplicates
  // did not count. This refusal doesn't spend the decoder, so one more shard is enough for the
  // decode below to succeed.
  EXPECT_EQ(dec->decode().error(), EngineError::TooFewShards);
  ASSERT_TRUE(dec->add_recovery(0, good));
  ASSERT_TRUE(dec->decode());
  // Decoding works in place: a second run would read what the first left.
  EXPECT_EQ(dec->decode().error(), EngineError::Spent);
  EXPECT_EQ(dec->add_original(1, good).error(), EngineError::Spent);

  auto enc = gf16::Encoder::create(2, 1, 64);
  ASSERT_TRUE(enc);
  ASSERT_TRUE(enc->add_original(good));
  // An encode that comes too early leaves the encoder usable, and the short shard refused next
  // doesn't take the place of the second one.
  EXPECT_EQ(enc->encode().error(), EngineError::TooFewShards);
  EXPECT_EQ(enc->add_original(short_shard).error(), EngineError::WrongShardSize);
  ASSERT_TRUE(enc->add_original(good));
  EXPECT_EQ(enc->add_original(good).error(), EngineError::TooManyShards);
  ASSERT_TRUE(enc->encode());
  EXPECT_EQ(enc->encode().error(), EngineError::Spent);
}

// What one SIMD level makes of a block: its recovery shards and the data
// shards both decoding routes restore (checked against the originals).
struct LevelOutput {
  std::vector<Shard> recovery;
  // One entry for each data shard, filled only where the shard was lost and empty where it was
  // supplied.
  std::vector<std::optional<Shard>> restored;
};

// Results go out through `out` because the ASSERT macros return from the function without a value
// and so need it to be void. A failed ASSERT ends this function only; the caller goes on and
// compares whatever `out` holds by then.
void run_level(gf16::SimdLevel level, std::size_t data_count, std::size_t recovery_count, std::size_t bytes,
               const std::vector<Shard>& data, const std::vector<std::size_t>& lost_slots, LevelOutput& out) {
  auto enc = gf16::Encoder::create(data_count, recovery_count, bytes, level);
  ASSERT_TRUE(enc);
  for (const auto& s : data) ASSERT_TRUE(enc->add_original(s));
  const auto recovery = enc->encode();
  ASSERT_TRUE(recovery);
  out.recovery = *recovery;
  // All shards at once, read by the first transform pass where the level
  // can, and the recovery shards left in the encoder: the same bytes.
  auto whole = gf16::Encoder::create(data_count, recovery_count, bytes, level);
  ASSERT_TRUE(whole);
  const std::vector<std::span<const std::uint8_t>> views(data.begin(), data.end());
  ASSERT_TRUE(whole->encode_from(views));
  for (std::size_t r = 0; r < recovery_count; ++r) {
    EXPECT_EQ(Shard(whole->recovery(r).begin(), whole->recovery(r).end()), (*recovery)[r]) << "recovery shard " << r;
  }

  std::vector<bool> lost(data_count + recovery_count, false);
  for (std::size_t i : lost_slots) lost[i] = true;
  // Each route gets its own decoder, filled again from the start, because a decode spends it.
  for (auto route : {gf16::DecodeRoute::Transform, gf16::DecodeRoute::Elimination}) {
    auto dec = gf16::Decoder::create(data_count, recovery_count, bytes, level);
    ASSERT_TRUE(dec);
    for (std::size_t i = 0; i < data_count + recovery_count; ++i) {
      if (lost[i]) continue;
      // A slot number becomes an engine index by taking off the data count: in a 5:3 block, slot 6
      // is recovery shard 1.
      ASSERT_TRUE(i < data_count ? dec->add_original(i, data[i])
                                 : dec->add_recovery(i - data_count, (*recovery)[i - data_count]));
    }
    auto by_route = dec->decode(route);
    ASSERT_TRUE(by_route);
    for (std::size_t i = 0; i < data_count; ++i) {
      if (lost[i]) {
        ASSERT_TRUE((*by_route)[i]) << "data shard " << i;
        EXPECT_EQ(*(*by_route)[i], data[i]) << "data shard " << i;
      } else {
        EXPECT_FALSE((*by_route)[i]) << "data shard " << i;
      }
    }
    // Keeps the result of the last route. Both were already compared with the original data, so it
    // doesn't matter which one the levels are compared by.
    out.restored = std::move(*by_route);
  }
}

TEST(Gf16Engine, EncodeFromRefusesWhatAddOriginalRefuses) {
  const Shard good(64, 1);
  const Shard short_shard(62, 1);
  auto encode_from = [](std::vector<Shard> shards) {
    auto enc = gf16::Encoder::create(3, 2, 64);
    const std::vector<std::span<const std::uint8_t>> views(shards.begin(), shards.end());
    return enc->encode_from(views);
  };
  EXPECT_EQ(encode_from({good, good}).error(), gf16::EngineError::TooFewShards);
  EXPECT_EQ(encode_from({good, good, good, good}).error(), gf16::EngineError::TooManyShards);
  EXPECT_EQ(encode_from({good, short_shard, good}).error(), gf16::EngineError::WrongShardSize);
  auto enc = gf16::Encoder::create(3, 2, 64);
  ASSERT_TRUE(enc->add_original(good));
  const std::vector<std::span<const std::uint8_t>> three(3, good);
  // The shard added before counts too: 1 + 3 = 4 where three are wanted. encode_from adds to what
  // the encoder holds and does not replace it.
  EXPECT_EQ(enc->encode_from(three).error(), gf16::EngineError::TooManyShards);
  auto spent = gf16::Encoder::create(3, 2, 64);
  ASSERT_TRUE(spent->encode_from(three));
  EXPECT_EQ(spent->encode_from(three).error(), gf16::EngineError::Spent);
  // One use spends the encoder for both ways of encoding, not just for the one that was used.
  EXPECT_EQ(spent->encode().error(), gf16::EngineError::Spent);
}

// Every SIMD level gives the scalar path's bytes, for both rates and for
// lengths with and without a short last block. A level the processor lacks
// is skipped.
class Gf16SimdLevel : public ::testing::TestWithParam<gf16::SimdLevel> {
 protected:
  // A skip in SetUp keeps the test body from running, so instructions the processor doesn't have
  // are never reached through it.
  void SetUp() override {
    if (!gf16::simd_level_supported(GetParam())) {
      GTEST_SKIP() << "this processor lacks " << gf16::simd_level_name(GetParam());
    }
  }
};

TEST_P(Gf16SimdLevel, MatchesScalar) {
  struct Case {
    std::size_t data;
    std::size_t recovery;
    std::size_t bytes;
  };
  const Case cases[] = {{1, 1, 2},     {5, 3, 30},    {17, 3, 66},   {32, 32, 1024}, {100, 28, 1200},
                        {3, 9, 126},   {10, 40, 130}, {64, 7, 4098}, {7, 64, 190},   {200, 56, 1202}};
  std::mt19937 rng(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.data) + ":" + std::to_string(c.recovery) + " x " + std::to_string(c.bytes));
    const auto data = random_shards(c.data, c.bytes, rng);
    // Lose as many shards as the code can take, spread over both kinds.
    std::vector<std::size_t> order(c.data + c.recovery);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    // After the shuffle, the first entries are a random choice of slots without repeats. Losing
    // exactly as many as there are recovery shards leaves the least that decoding accepts: 17:3
    // loses 3 of 20 and keeps 17.
    order.resize(c.recovery);

    LevelOutput scalar;
    LevelOutput level;
    // For the Scalar parameter both runs use the same level. That run still checks encode_from
    // against encode, and both routes against the data.
    run_level(gf16::SimdLevel::Scalar, c.data, c.recovery, c.bytes, data, order, scalar);
    run_level(GetParam(), c.data, c.recovery, c.bytes, data, order, level);
    EXPECT_EQ(level.recovery, scalar.recovery);
    // The losses may all fall on recovery shards, as can happen in the 1:1 case. Then both sides
    // hold only empty entries and the line above is the one that compares the levels.
    EXPECT_EQ(level.restored, scalar.restored);
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, Gf16SimdLevel,
                         ::testing::Values(gf16::SimdLevel::Scalar, gf16::SimdLevel::Ssse3, gf16::SimdLevel::Avx2,
                                           gf16::SimdLevel::Avx512, gf16::SimdLevel::Avx512Gfni),
                         [](const ::testing::TestParamInfo<gf16::SimdLevel>& param_info) {
                           std::string name(gf16::simd_level_name(param_info.param));
                           for (auto& ch : name) {
                             // gtest accepts only letters, digits and underscores in a parameter
                             // name, and the names must differ from one another.
                             if (ch == '-' || ch == ' ' || ch == '+') ch = '_';
                           }
                           return name;
                         });

// Both decoding routes restore the same shards, whichever the automatic
// choice would be: few and many losses, data and recovery shards lost.
TEST(Gf16Engine, DecodeRoutesAgree) {
  struct Case {
    std::size_t data;
    std::size_t recovery;
    std::size_t bytes;
    std::vector<std::size_t> lost;  // data shards first, then recovery
  };
  // An index at or above the data count is a recovery shard: in 100:28, 100 is the first and 127
  // the last. 17:3 and 5:1 lose as many shards as they have recovery, so none is to spare. 10:40
  // loses all ten data shards and recovery shards 0 and 1.
  const std::vector<Case> cases = {
      {100, 28, 1200, {50}},
      {100, 28, 1202, {0, 1, 2, 99, 100, 127}},
      {32, 32, 1024, {0, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 32, 40}},
      {17, 3, 66, {0, 8, 16}},
      {1000, 40, 130, {1, 2, 999, 1000, 1039}},
      {5, 1, 2, {4}},
      // Low rate: elimination does not apply and falls back to the transforms.
      {10, 40, 1200, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
  };
  std::mt19937 rng(6);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.data) + ":" + std::to_string(c.recovery) + " x " + std::to_string(c.bytes));
    const auto data = random_shards(c.data, c.bytes, rng);
    const auto recovery = Gf16Codec().encode(data, c.recovery);
    ASSERT_TRUE(recovery);
    std::vector<bool> lost(c.data + c.recovery, false);
    for (std::size_t i : c.lost) lost[i] = true;
    for (auto route : {gf16::DecodeRoute::Transform, gf16::DecodeRoute::Elimination, gf16::DecodeRoute::Auto}) {
      auto dec = gf16::Decoder::create(c.data, c.recovery, c.bytes);
      ASSERT_TRUE(dec);
      for (std::size_t i = 0; i < c.data + c.recovery; ++i) {
        if (lost[i]) continue;
        ASSERT_TRUE(i < c.data ? dec->add_original(i, data[i]) : dec->add_recovery(i - c.data, (*recovery)[i - c.data]));
      }
      // Each route is compared with the original data, not with another route, so a mistake shared
      // by all of them would show as well.
      const auto restored = dec->decode(route);
      ASSERT_TRUE(restored) << static_cast<int>(route);
      for (std::size_t i = 0; i < c.data; ++i) {
        if (!lost[i]) continue;
        ASSERT_TRUE((*restored)[i]) << "route " << static_cast<int>(route) << ", data shard " << i;
        EXPECT_EQ(*(*restored)[i], data[i]) << "route " << static_cast<int>(route) << ", data shard " << i;
      }
    }
  }
}

// The shortcuts for the erasure locator agree with the two full 65536-point
// transforms, for the erasure shapes of both rates.
TEST(Gf16Locator, ShortcutsMatchFullTransform) {
  std::mt19937 rng(5);
  struct Case {
    unsigned log2n;
    bool everything_above_erased;  // the low rate's shape
    std::size_t erasures;
  };
  const Case cases[] = {{3, false, 2}, {8, false, 5}, {8, false, 60}, {8, true, 40},
                        {11, true, 300}, {16, false, 9}, {4, true, 1}, {1, false, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE("N = 2^" + std::to_string(c.log2n));
    const std::size_t n = std::size_t{1} << c.log2n;
    std::vector<std::uint8_t> erased(n, 0);
    std::uniform_int_distribution<std::size_t> pos(0, n - 1);
    // The same position can be drawn twice, so `erasures` is an upper limit: two draws from 8
    // positions may mark only one.
    for (std::size_t i = 0; i < c.erasures; ++i) erased[pos(rng)] = 1;
    // The same pattern stretched over the whole field, as the full transform needs it. Points from
    // n up are erased in the low rate's shape and clear otherwise; with log2n = 16 there are none
    // above n.
    std::vector<std::uint8_t> all(gf16::kFieldSize, 0);
    std::copy(erased.begin(), erased.end(), all.begin());
    if (c.everything_above_erased) std::fill(all.begin() + static_cast<std::ptrdiff_t>(n), all.end(), 1);
    // The shortcuts see only the first n points. What the erased points above them contribute
    // comes in as this one value, chosen by log2n, and is zero when none of them is erased.
    const std::uint16_t tail = c.everything_above_erased ? gf16::field_tables().log_tail[c.log2n] : 0;

    std::vector<std::uint32_t> wanted(n);
    // Every position is asked for, erased or not, so that each entry of lambda can be compared
    // below.
    for (std::uint32_t p = 0; p < n; ++p) wanted[p] = p;
    const auto full = gf16::locator::compute_full(all);
    for (auto route : {gf16::locator::Route::Direct, gf16::locator::Route::Transform}) {
      std::vector<std::uint16_t> lambda(n, 0);
      gf16::locator::compute(erased, tail, wanted, lambda, route);
      for (std::size_t p = 0; p < n; ++p) {
        // These are logarithms, where values that differ by kModulus mean the same element. One
        // way may give 0 and the other kModulus, so both are reduced before they are compared.
        ASSERT_EQ(lambda[p] % gf16::kModulus, full[p] % gf16::kModulus)
            << "position " << p << (route == gf16::locator::Route::Direct ? " direct" : " transform");
      }
    }
  }
}

}  // namespace
}  // namespace lumivar::core::fec
