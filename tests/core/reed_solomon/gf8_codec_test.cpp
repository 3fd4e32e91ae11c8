/*
 * Checks the GF(2^8) erasure codec by encoding random data shards, emptying slots of the resulting
 * block and rebuilding them. A block is laid out with data slots first and recovery slots after,
 * and reconstruct() both returns the data and fills the lost data slots. Further tests cover the
 * refusals with their exact errors and the codec's kept coders, one per pair of data and recovery
 * counts, each with its own decode cache.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/reed_solomon/gf8_codec.h"

namespace lumivar::core::reed_solomon {
namespace {

using fec::FecError;
using fec::Shard;
using fec::ShardSlot;

// The fixed seed gives the same bytes on each run, so a failure can be repeated.
std::vector<Shard> random_data(std::size_t count, std::size_t len, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Shard> out(count, Shard(len));
  for (auto& s : out) {
    for (auto& b : s) b = static_cast<std::uint8_t>(rng());
  }
  return out;
}

// An index below data.size() is a data slot and the rest are recovery slots; tests rely on this
// order when they choose what to lose.
std::vector<ShardSlot> block(const std::vector<Shard>& data, const std::vector<Shard>& recovery) {
  std::vector<ShardSlot> slots(data.begin(), data.end());
  slots.insert(slots.end(), recovery.begin(), recovery.end());
  return slots;
}

TEST(Gf8Codec, RebuildsLostDataShardsInPlace) {
  const Gf8Codec codec;
  EXPECT_FALSE(codec.is_gf16());
  const auto data = random_data(4, 1200, 1);
  auto recovery = codec.encode(data, 2);
  ASSERT_TRUE(recovery);
  ASSERT_EQ(recovery->size(), 2u);

  auto slots = block(data, *recovery);
  // Two lost with two recovery shards is the most this block can bear: four of six slots remain,
  // and four are needed.
  slots[1].reset();
  slots[3].reset();
  auto out = codec.reconstruct(4, 2, slots);
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_EQ(*out, data);
  ASSERT_TRUE(slots[1] && slots[3]);
  EXPECT_EQ(*slots[1], data[1]);
  EXPECT_EQ(*slots[3], data[3]);
}

TEST(Gf8Codec, ThreeDataOneParityLostFromFivePlusTwo) {
  // Data shards 0 and 2 of three lost, rebuilt from shard 1 and both recovery shards.
  const Gf8Codec codec;
  const auto data = random_data(3, 64, 2);
  auto recovery = codec.encode(data, 2);
  ASSERT_TRUE(recovery);
  auto slots = block(data, *recovery);
  slots[0].reset();
  slots[2].reset();
  EXPECT_EQ(codec.reconstruct(3, 2, slots).value(), data);
}

TEST(Gf8Codec, NothingLostOrNoRecoveryReturnsCopies) {
  const Gf8Codec codec;
  const auto data = random_data(3, 10, 3);
  // The recovery shard is made up and then dropped, which does no harm because all the data is
  // present and nothing has to be computed.
  auto slots = block(data, {Shard(10, 0)});
  slots[3].reset();
  EXPECT_EQ(codec.reconstruct(3, 1, slots).value(), data);

  auto bare = block(data, {});
  EXPECT_EQ(codec.reconstruct(3, 0, bare).value(), data);
}

TEST(Gf8Codec, RefusalsWithTheirTexts) {
  const Gf8Codec codec;
  const Shard s(8, 1);
  struct Case {
    const char* what;
    std::size_t data, recovery;
    std::vector<ShardSlot> slots;
    FecError want;
  };
  // Each case passes the checks that would give a different error. "counts" supplies 257 slots for
  // 200 + 57, so the length check is met and the size limit refuses it; "empty shards" has two
  // survivors of equal length for two data shards, so only the backend is left to object.
  std::vector<Case> cases;
  cases.push_back({"slot count", 4, 2, std::vector<ShardSlot>(7, s),
                   FecError::config("received length must equal data + recovery")});
  cases.push_back({"unequal", 4, 2, {Shard(1200), std::nullopt, Shard(1202), s, s, s},
                   FecError::config("shards in a block must be equal length")});
  cases.push_back({"too few", 4, 2, {s, std::nullopt, std::nullopt, std::nullopt, s, s},
                   FecError::too_few_shards(3, 4)});
  cases.push_back({"counts", 200, 57, std::vector<ShardSlot>(257, s),
                   FecError::config("invalid GF(2^8) shard counts")});
  cases.push_back({"empty shards", 2, 1, {std::nullopt, Shard{}, Shard{}}, FecError::backend("gf8 reconstruct")});
  for (auto& c : cases) {
    auto got = codec.reconstruct(c.data, c.recovery, c.slots);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.want) << c.what << ": " << got.error().debug();
  }
}

TEST(Gf8Codec, EncodeRefusals) {
  const Gf8Codec codec;
  // Asking for no recovery shards is a success with an empty result, not an error.
  EXPECT_EQ(codec.encode(random_data(2, 4, 1), 0).value(), std::vector<Shard>{});
  EXPECT_EQ(codec.encode({}, 2).error(), FecError::config("no data shards"));
  const std::vector<Shard> uneven{Shard(4), Shard(5)};
  EXPECT_EQ(codec.encode(uneven, 1).error(), FecError::config("data shards must be equal length"));
  // 256 + 1 = 257 shards, one more than GF(2^8) has elements.
  EXPECT_EQ(codec.encode(random_data(256, 4, 1), 1).error(), FecError::config("invalid GF(2^8) shard counts"));
  EXPECT_EQ(codec.encode(std::vector<Shard>(2), 1).error(), FecError::backend("gf8 encode"));
}

TEST(Gf8Codec, LargestBlockRoundTrips) {
  const Gf8Codec codec;
  const auto data = random_data(200, 1984, 4);
  auto recovery = codec.encode(data, 55);
  ASSERT_TRUE(recovery);
  auto slots = block(data, *recovery);
  // Empties slots 0, 3, 6 and so on up to 162, all below 200, so 55 data shards are lost and every
  // recovery shard is needed.
  for (std::size_t i = 0; i < 55; ++i) slots[i * 3].reset();
  EXPECT_EQ(codec.reconstruct(200, 55, slots).value(), data);
}

}  // namespace
}  // namespace lumivar::core::reed_solomon

namespace lumivar::core::reed_solomon {
namespace {

// Each block geometry gets one coder, built the first time, and rebuilding
// through the codec fills and reuses that coder's decode cache.
TEST(Gf8Codec, KeepsOneCoderPerGeometryAndUsesItsDecodeCache) {
  const Gf8Codec codec;
  const auto data = random_data(32, 100, 9);
  const auto recovery = codec.encode(data, 8).value();
  // Asked for after encode(), so this is the coder that encoding has already built. Comparing
  // pointers below tells a shared coder from an equal one.
  const auto coder = codec.coder(32, 8);
  ASSERT_NE(coder, nullptr);
  EXPECT_EQ(codec.coder(32, 8), coder);
  EXPECT_NE(codec.coder(31, 8), coder);

  // Works on a new block each time, since reconstruct() fills the slots it is given.
  auto rebuild = [&](std::vector<std::size_t> lost) {
    auto slots = block(data, recovery);
    for (std::size_t i : lost) slots[i].reset();
    EXPECT_EQ(codec.reconstruct(32, 8, slots).value(), data);
  };
  // The cache goes by which shards are lost: {3, 9} adds one entry, the same loss again reuses it,
  // and {4} adds a second.
  rebuild({3, 9});
  EXPECT_EQ(coder->decode_cache_size(), 1u);
  rebuild({3, 9});
  EXPECT_EQ(coder->decode_cache_size(), 1u);
  rebuild({4});
  EXPECT_EQ(coder->decode_cache_size(), 2u);
  // A copy of the codec shares its coders.
  const Gf8Codec copy = codec;
  EXPECT_EQ(copy.coder(32, 8), coder);
  // 200 + 57 = 257 is too many shards, and the answer is a null pointer, so callers must check it.
  EXPECT_EQ(codec.coder(200, 57), nullptr);
}

TEST(Gf8Codec, CodersKeptAreBounded) {
  const Gf8Codec codec;
  for (std::size_t d = 1; d <= Gf8Codec::kCoderLimit; ++d) ASSERT_NE(codec.coder(d, 1), nullptr);
  EXPECT_EQ(codec.coders_kept(), Gf8Codec::kCoderLimit);
  // One more geometry empties the set; what a caller holds stays usable.
  const auto held = codec.coder(1, 1);
  ASSERT_NE(codec.coder(Gf8Codec::kCoderLimit + 1, 1), nullptr);
  EXPECT_EQ(codec.coders_kept(), 1u);
  const auto data = random_data(1, 16, 1);
  // The coder works on the whole block in one vector and writes the recovery shard into the space
  // provided. With a single data shard, that recovery shard is a plain copy of it.
  std::vector<fec::Shard> shards{data[0], Shard(16, 0)};
  EXPECT_TRUE(held->encode(shards));
  EXPECT_EQ(shards[1], data[0]);
  // Large coders are bounded by what their matrices may come to.
  for (std::size_t d = 200; d <= 250; d += 10) ASSERT_NE(codec.coder(d, 5), nullptr);
  EXPECT_LT(codec.coders_kept(), 6u);
}

}  // namespace
}  // namespace lumivar::core::reed_solomon
