// rebuild_missing is reconstruct without the copies: for the same block it
// succeeds or fails exactly as reconstruct does, with the same error, and
// the shards it writes are the ones reconstruct returns.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fec/front_checks.h"
#include "core/fec/gf16_codec.h"
#include "core/reed_solomon/gf8_codec.h"

namespace lumivar::core::fec {
namespace {

struct Block {
  std::string what;
  std::size_t data, recovery, len;
  std::vector<std::size_t> lost;  // slot indices left empty
  std::size_t slots = 0;          // 0: data + recovery
};

std::vector<Shard> random_shards(std::size_t count, std::size_t len, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Shard> out(count, Shard(len));
  for (auto& s : out) {
    for (auto& b : s) b = static_cast<std::uint8_t>(rng());
  }
  return out;
}

void expect_same_outcome(const FecCodec& codec, const Block& b) {
  SCOPED_TRACE(b.what);
  const auto data = random_shards(b.data, b.len, static_cast<std::uint32_t>(b.data * 31 + b.recovery));
  // Recovery shards from the codec when it takes the counts, otherwise any
  // bytes: the refusals come before they are read.
  auto recovery = codec.encode(data, b.recovery);
  std::vector<ShardSlot> slots(data.begin(), data.end());
  for (std::size_t r = 0; r < b.recovery; ++r) slots.emplace_back(recovery ? (*recovery)[r] : Shard(b.len, 7));
  slots.resize(b.slots != 0 ? b.slots : b.data + b.recovery, Shard(b.len, 1));
  for (std::size_t i : b.lost) slots[i].reset();

  // Null only for the empty slots, also where a filled slot holds no bytes.
  const auto present = slot_pointers(slots);
  std::vector<Shard> written(b.data, Shard(b.len, 0xEE));
  std::vector<std::uint8_t*> rebuilt;
  for (auto& w : written) rebuilt.push_back(w.data());
  const auto in_place = codec.rebuild_missing(
      {.data = b.data, .recovery = b.recovery, .shard_bytes = b.len, .shards = present, .rebuilt = rebuilt});
  const auto copied = codec.reconstruct(b.data, b.recovery, slots);

  ASSERT_EQ(in_place.has_value(), copied.has_value());
  if (!copied) {
    EXPECT_EQ(in_place.error(), copied.error()) << in_place.error().debug() << " / " << copied.error().debug();
    return;
  }
  for (std::size_t i = 0; i < b.data; ++i) {
    EXPECT_EQ((*copied)[i], data[i]) << "shard " << i;
    if (present[i] == nullptr) {
      EXPECT_EQ(written[i], data[i]) << "rebuilt shard " << i;
    }
  }
}

std::vector<std::size_t> spread_losses(std::size_t data, std::size_t count) {
  std::vector<std::size_t> lost;
  for (std::size_t k = 0; k < count; ++k) lost.push_back(k * data / count + k % 7);
  return lost;
}

TEST(RebuildMissing, AgreesWithReconstruct) {
  const std::vector<Block> blocks{
      {"two data shards lost", 4, 2, 1200, {1, 3}},
      {"a data and a recovery shard lost", 4, 2, 64, {0, 5}},
      {"nothing lost", 4, 2, 64, {}},
      {"only recovery lost", 4, 2, 64, {4, 5}},
      {"no recovery shards", 3, 0, 64, {}},
      {"a large block", 200, 50, 1984, {0, 7, 50, 99, 150, 199, 210, 249}},
      {"too few", 4, 2, 64, {0, 1, 2}},
      {"one slot too many", 4, 2, 64, {1}, 7},
      {"empty shards", 2, 1, 0, {0}},
      {"counts no GF(2^8) coder takes", 200, 57, 16, {3}},
      {"odd length", 4, 2, 63, {2}},
      {"two data and three recovery lost", 10, 5, 64, {5, 8, 10, 13, 14}},
      {"two data and three recovery lost, short block", 9, 5, 64, {1, 6, 9, 11, 13}},
      {"thousands of two-byte shards", 3000, 600, 2, spread_losses(3000, 100)},
  };
  const reed_solomon::Gf8Codec gf8;
  const Gf16Codec gf16;
  for (const FecCodec* codec : {static_cast<const FecCodec*>(&gf8), static_cast<const FecCodec*>(&gf16)}) {
    SCOPED_TRACE(codec->is_gf16() ? "GF(2^16)" : "GF(2^8)");
    for (const auto& b : blocks) expect_same_outcome(*codec, b);
  }
}

// Random losses up to the recovery count, over both codecs.
TEST(RebuildMissing, AgreesOnRandomLosses) {
  const reed_solomon::Gf8Codec gf8;
  const Gf16Codec gf16;
  std::mt19937 rng(77);
  for (int round = 0; round < 60; ++round) {
    const std::size_t data = 1 + rng() % 40;
    const std::size_t recovery = 1 + rng() % 12;
    std::vector<std::size_t> all(data + recovery);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(rng() % (recovery + 1));
    const Block b{"round " + std::to_string(round), data, recovery, 2 * (1 + rng() % 100), all};
    expect_same_outcome(gf8, b);
    expect_same_outcome(gf16, b);
  }
}

}  // namespace
}  // namespace lumivar::core::fec
