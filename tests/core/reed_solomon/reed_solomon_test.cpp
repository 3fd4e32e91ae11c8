/*
 * Tests the erasure coder from its matrix up to recovery of lost shards. Parity is compared with
 * values worked out separately by brute-force inverses, then shards are encoded, some slots
 * emptied, and the rebuilt data compared with the original. Small codes go through all loss
 * patterns up to the parity count, large ones through random losses. Further tests look at the
 * decode matrices directly, at the cache that keeps them between calls, and at one coder used by
 * several threads.
 */
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "core/reed_solomon/gf8_field.h"
#include "core/reed_solomon/reed_solomon.h"

namespace lumivar::core::reed_solomon {
namespace {

using fec::Shard;
using fec::ShardSlot;

// Finds the inverse by trying each candidate with the bitwise product, so the expected values do
// not depend on gf8_inv. Zero has no inverse and yields 0.
std::uint8_t inverse_by_search(std::uint8_t x) {
  for (int y = 1; y < 256; ++y) {
    if (gf8_mul_bitwise(x, static_cast<std::uint8_t>(y)) == 1) return static_cast<std::uint8_t>(y);
  }
  return 0;
}

std::vector<Shard> random_data(std::size_t count, std::size_t len, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Shard> out(count, Shard(len));
  for (auto& s : out) {
    for (auto& b : s) b = static_cast<std::uint8_t>(rng());
  }
  return out;
}

// Data shards followed by parity shards computed by the coder.
std::vector<Shard> encoded(const ReedSolomon& rs, const std::vector<Shard>& data) {
  // Needs at least one data shard, whose length sizes the parity shards. They must have that
  // length before the call, since encode refuses uneven shards.
  std::vector<Shard> shards = data;
  shards.resize(rs.total_shard_count(), Shard(data[0].size(), 0));
  EXPECT_TRUE(rs.encode(shards));
  return shards;
}

TEST(ReedSolomon, ParityRowsAreTheCauchyRowsTheHostUses) {
  auto rs21 = ReedSolomon::create(2, 1);
  ASSERT_TRUE(rs21);
  // Parity row i holds in column j the inverse of i ^ (p + j), where p is the parity count. For
  // 2+1 that is the inverse of 1, then of 2: 1 and 0x8E.
  EXPECT_EQ(rs21->matrix().row(2)[0], 1);
  EXPECT_EQ(rs21->matrix().row(2)[1], 0x8E);

  auto rs32 = ReedSolomon::create(3, 2);
  ASSERT_TRUE(rs32);
  const std::vector<std::uint8_t> row0{inverse_by_search(2), inverse_by_search(3), inverse_by_search(4)};
  // With two parity shards, row 1 inverts 1^2, 1^3 and 1^4, that is 3, 2 and 5.
  const std::vector<std::uint8_t> row1{inverse_by_search(3), inverse_by_search(2), inverse_by_search(5)};
  EXPECT_TRUE(std::ranges::equal(rs32->matrix().row(3), row0));
  EXPECT_TRUE(std::ranges::equal(rs32->matrix().row(4), row1));
  // The top rows are the identity, which is why encoding leaves the data shards as they are.
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(rs32->matrix().at(r, c), r == c ? 1 : 0);
  }

  // parity = d0 XOR 0x8E * d1, byte by byte.
  const std::vector<Shard> data{{0x01, 0x80, 0xFF}, {0x02, 0x01, 0x10}};
  const auto shards = encoded(*rs21, data);
  for (std::size_t b = 0; b < 3; ++b) {
    // For byte 0 this is 0x01 ^ (0x8E * 0x02) = 0x01 ^ 0x01 = 0.
    EXPECT_EQ(shards[2][b], data[0][b] ^ gf8_mul_bitwise(0x8E, data[1][b])) << b;
  }
}

TEST(ReedSolomon, ParityMatchesAnIndependentEncoder) {
  for (auto [d, p] : {std::pair<std::size_t, std::size_t>{5, 3}, {32, 8}, {200, 55}}) {
    auto rs = ReedSolomon::create(d, p);
    ASSERT_TRUE(rs);
    const auto data = random_data(d, 67, static_cast<std::uint32_t>(d));
    const auto shards = encoded(*rs, data);
    for (std::size_t i = 0; i < p; ++i) {
      Shard want(67, 0);
      for (std::size_t j = 0; j < d; ++j) {
        // Since i is below p and p + j is not, the two differ and the XOR is never 0, so an
        // inverse exists. The largest p + j here is 55 + 199 = 254, which fits the byte.
        const std::uint8_t c = inverse_by_search(static_cast<std::uint8_t>(i ^ (p + j)));
        for (std::size_t b = 0; b < 67; ++b) want[b] ^= gf8_mul_bitwise(c, data[j][b]);
      }
      ASSERT_EQ(shards[d + i], want) << d << "+" << p << " parity " << i;
    }
  }
}

TEST(ReedSolomon, ShardCountLimits) {
  struct Case {
    std::size_t data, parity;
    bool ok;
  };
  // Both counts must be at least 1 and their sum at most 256: 200+56 is accepted and 200+57 is
  // not.
  for (const Case& c : {Case{0, 1, false}, Case{1, 0, false}, Case{200, 57, false}, Case{200, 56, true},
                        Case{1, 255, true}, Case{255, 1, true}, Case{1, 1, true}}) {
    auto rs = ReedSolomon::create(c.data, c.parity);
    EXPECT_EQ(rs.has_value(), c.ok) << c.data << "+" << c.parity;
    if (!c.ok) {
      EXPECT_EQ(rs.error(), RsError::InvalidShardCounts);
    }
  }
}

// Calls f with every subset of {0..n-1} of at most k elements.
template <typename F>
void for_each_loss(std::size_t n, std::size_t k, F f) {
  std::vector<std::size_t> lost;
  auto rec = [&](auto&& self, std::size_t from) -> void {
    // Calling f before the size test delivers the empty set and the full-size sets too. Going on
    // from i + 1 keeps each set ascending and free of repeats: n = 3, k = 2 gives {}, {0}, {0,1},
    // {0,2}, {1}, {1,2}, {2}.
    f(lost);
    if (lost.size() == k) return;
    for (std::size_t i = from; i < n; ++i) {
      lost.push_back(i);
      self(self, i + 1);
      lost.pop_back();
    }
  };
  rec(rec, 0);
}

void expect_every_loss_pattern_recovers(const ReedSolomon& rs, std::size_t len) {
  const std::size_t d = rs.data_shard_count();
  const auto data = random_data(d, len, static_cast<std::uint32_t>(d * 31 + rs.parity_shard_count()));
  const auto shards = encoded(rs, data);
  for_each_loss(rs.total_shard_count(), rs.parity_shard_count(), [&](const std::vector<std::size_t>& lost) {
    // Each pattern starts from a fresh copy, because reconstruct_data fills the slots it is given.
    // When as many shards are lost as there is parity, exactly d remain, the fewest that can work.
    std::vector<ShardSlot> slots(shards.begin(), shards.end());
    for (std::size_t i : lost) slots[i].reset();
    ASSERT_TRUE(rs.reconstruct_data(slots));
    for (std::size_t i = 0; i < d; ++i) {
      ASSERT_TRUE(slots[i]);
      ASSERT_EQ(*slots[i], data[i]) << "shard " << i << " of " << d << "+" << rs.parity_shard_count();
    }
    // Only data is rebuilt; a lost parity shard must stay empty.
    for (std::size_t i : lost) {
      if (i >= d) {
        EXPECT_FALSE(slots[i]) << "an empty parity slot was filled";
      }
    }
  });
}

TEST(ReedSolomon, EveryLossPatternUpToParityRecovers) {
  for (auto [d, p] : {std::pair<std::size_t, std::size_t>{1, 1}, {2, 1}, {3, 2}, {4, 4}, {10, 4}, {6, 6}}) {
    auto rs = ReedSolomon::create(d, p);
    ASSERT_TRUE(rs);
    expect_every_loss_pattern_recovers(*rs, 97);
  }
}

TEST(ReedSolomon, EveryKernelFamilyRecoversTheSameData) {
  for (const auto& family : gf8_kernel_families()) {
    // Running a family without this check could stop the program on an unknown instruction.
    if (!family.cpu_has()) {
      std::cout << "skipped kernel family " << family.name << ": not on this processor\n";
      continue;
    }
    auto rs = ReedSolomon::create(5, 3, family.kernels());
    ASSERT_TRUE(rs);
    SCOPED_TRACE(std::string(family.name));
    expect_every_loss_pattern_recovers(*rs, 1200);
  }
}

TEST(ReedSolomon, LargeBlocksRecoverFromRandomLosses) {
  std::mt19937 rng(7);
  for (auto [d, p] : {std::pair<std::size_t, std::size_t>{32, 8}, {128, 127}, {250, 5}}) {
    auto rs = ReedSolomon::create(d, p);
    ASSERT_TRUE(rs);
    const auto data = random_data(d, 1984, static_cast<std::uint32_t>(d));
    const auto shards = encoded(*rs, data);
    for (int trial = 0; trial < 5; ++trial) {
      std::vector<std::size_t> order(d + p);
      std::iota(order.begin(), order.end(), 0);
      std::ranges::shuffle(order, rng);
      std::vector<ShardSlot> slots(shards.begin(), shards.end());
      // Dropping the first p entries of a shuffled order loses exactly p distinct shards, the most
      // the code can repair, in any mix of data and parity.
      for (std::size_t i = 0; i < p; ++i) slots[order[i]].reset();
      ASSERT_TRUE(rs->reconstruct_data(slots));
      for (std::size_t i = 0; i < d; ++i) ASSERT_EQ(*slots[i], data[i]) << d << "+" << p << " shard " << i;
    }
  }
}

TEST(ReedSolomon, RefusedInputs) {
  auto rs = ReedSolomon::create(3, 2);
  ASSERT_TRUE(rs);
  const auto shards = encoded(*rs, random_data(3, 8, 1));

  std::vector<Shard> four(shards.begin(), shards.begin() + 4);
  EXPECT_EQ(rs->encode(four).error(), RsError::WrongShardCount);
  std::vector<Shard> uneven = shards;
  uneven[4].resize(9);
  EXPECT_EQ(rs->encode(uneven).error(), RsError::ShardLength);
  // Five shards is the right count, so it is the zero length that is refused.
  std::vector<Shard> empty(5);
  EXPECT_EQ(rs->encode(empty).error(), RsError::ShardLength);

  std::vector<ShardSlot> slots(shards.begin(), shards.end());
  EXPECT_EQ(rs->reconstruct_data(std::span(slots).first(4)).error(), RsError::WrongShardCount);
  // Losing three of five leaves two shards where three are needed.
  auto three_lost = slots;
  three_lost[0].reset();
  three_lost[1].reset();
  three_lost[4].reset();
  EXPECT_EQ(rs->reconstruct_data(three_lost).error(), RsError::TooFewShards);
  auto with_empty = slots;
  with_empty[0].reset();
  // A slot holding an empty shard counts as present with a bad length, not as missing.
  with_empty[2] = Shard{};
  EXPECT_EQ(rs->reconstruct_data(with_empty).error(), RsError::ShardLength);
  auto unequal = slots;
  // Nothing is missing here, yet the lengths are still checked.
  unequal[1]->push_back(0);
  EXPECT_EQ(rs->reconstruct_data(unequal).error(), RsError::ShardLength);
}

TEST(ReedSolomon, NothingMissingNeedsNoMatrix) {
  auto rs = ReedSolomon::create(4, 2);
  ASSERT_TRUE(rs);
  const auto shards = encoded(*rs, random_data(4, 16, 3));
  std::vector<ShardSlot> all(shards.begin(), shards.end());
  ASSERT_TRUE(rs->reconstruct_data(all));
  std::vector<ShardSlot> parity_lost = all;
  parity_lost[5].reset();
  ASSERT_TRUE(rs->reconstruct_data(parity_lost));
  EXPECT_FALSE(parity_lost[5]);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(*all[i], shards[i]);
  // The cache gains an entry when a decode matrix is built, so a size of 0 shows that neither call
  // needed one. A lost parity shard alone leaves no data to rebuild.
  EXPECT_EQ(rs->decode_cache_size(), 0u);
}

TEST(ReedSolomon, DecodeCacheIsEmptiedWhenFull) {
  auto rs = ReedSolomon::create(20, 4);
  ASSERT_TRUE(rs);
  // Distinct loss patterns of two shards: {a, b}, with the valid rows being the
  // first 20 present indices.
  std::size_t stored = 0;
  auto decode = [&](std::size_t a, std::size_t b) {
    std::vector<std::size_t> missing{a, b};
    std::vector<std::size_t> valid;
    for (std::size_t i = 0; i < 24 && valid.size() < 20; ++i) {
      if (i != a && i != b) valid.push_back(i);
    }
    auto m = rs->decode_matrix(valid, missing);
    ASSERT_TRUE(m);
  };
  // There are 276 pairs of 24 shards, enough to reach 254. The loops stop after {16, 22}, so {22,
  // 23} is still unused for the overflow step below.
  for (std::size_t a = 0; a < 24 && stored < 254; ++a) {
    for (std::size_t b = a + 1; b < 24 && stored < 254; ++b) {
      decode(a, b);
      ++stored;
    }
  }
  ASSERT_EQ(stored, 254u);
  EXPECT_EQ(rs->decode_cache_size(), 254u);
  decode(0, 1);  // a hit changes nothing
  EXPECT_EQ(rs->decode_cache_size(), 254u);
  decode(22, 23);  // the 255th pattern empties the cache first
  // The new matrix is stored after the cache is emptied, hence 1 and not 0.
  EXPECT_EQ(rs->decode_cache_size(), 1u);
}

TEST(ReedSolomon, DecodeMatrixIsTheInverseOfTheValidRows) {
  auto rs = ReedSolomon::create(3, 2);
  ASSERT_TRUE(rs);
  // The survivors are data shard 1 and both parity shards, so the matrix has to undo one identity
  // row and two parity rows.
  const std::vector<std::size_t> valid{1, 3, 4};
  const std::vector<std::size_t> missing{0, 2};
  auto d = rs->decode_matrix(valid, missing);
  ASSERT_TRUE(d);
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 3; ++c) {
      std::uint8_t sum = 0;
      // Multiplies the decode matrix by the surviving rows; column c is read from row valid[k] of
      // the coding matrix.
      for (std::size_t k = 0; k < 3; ++k) sum ^= gf8_mul_bitwise(d->at(r, k), rs->matrix().at(valid[k], c));
      EXPECT_EQ(sum, r == c ? 1 : 0);
    }
  }
  // A cached copy is the same matrix.
  EXPECT_EQ(*rs->decode_matrix(valid, missing), *d);
  // Repeating a row makes the sub-matrix singular.
  const std::vector<std::size_t> repeated{1, 1, 4};
  // Both lists differ from those of the earlier calls, so the matrix cached there cannot be the
  // answer.
  EXPECT_EQ(rs->decode_matrix(repeated, std::vector<std::size_t>{0, 2, 3}).error(), RsError::SingularMatrix);
}

TEST(ReedSolomon, DecodeMatrixEqualsGaussJordanForEveryLossPattern) {
  // The 3+5 and 1+3 codes have more parity than data, so these patterns include losing all the
  // data shards.
  for (auto [d, p] : {std::pair<std::size_t, std::size_t>{10, 4}, {3, 5}, {1, 3}}) {
    auto rs = ReedSolomon::create(d, p);
    ASSERT_TRUE(rs);
    for_each_loss(d + p, p, [&](const std::vector<std::size_t>& lost) {
      std::vector<std::size_t> valid;
      // Takes the first d surviving indices in ascending order. At most p shards are lost, so
      // there are always enough.
      for (std::size_t i = 0; i < d + p && valid.size() < d; ++i) {
        if (std::ranges::find(lost, i) == lost.end()) valid.push_back(i);
      }
      Matrix sub(d, d);
      // The reference is a plain inversion of the surviving rows, with no cache and no use of
      // their structure.
      for (std::size_t r = 0; r < d; ++r) std::ranges::copy(rs->matrix().row(valid[r]), sub.row(r).begin());
      const auto want = sub.invert();
      ASSERT_TRUE(want);
      const auto got = rs->decode_matrix(valid, lost);
      ASSERT_TRUE(got);
      ASSERT_EQ(*got, *want) << d << "+" << p << " losing " << lost.size();
      // Rows out of order take the general path and give that order's inverse.
      if (d > 1) {
        // Swapping two rows of a matrix swaps the same two columns of its inverse, so an answer
        // for the sorted order would be wrong here.
        std::vector<std::size_t> swapped = valid;
        std::swap(swapped[0], swapped[1]);
        Matrix sub2(d, d);
        for (std::size_t r = 0; r < d; ++r) std::ranges::copy(rs->matrix().row(swapped[r]), sub2.row(r).begin());
        std::vector<std::size_t> other_key = lost;
        other_key.push_back(1000);  // a key of its own, so the cache does not answer
        ASSERT_EQ(rs->decode_matrix(swapped, other_key).value(), sub2.invert().value());
      }
    });
  }
}

TEST(ReedSolomon, SharedBetweenThreads) {
  auto rs = ReedSolomon::create(10, 4);
  ASSERT_TRUE(rs);
  const auto data = random_data(10, 256, 11);
  const auto shards = encoded(*rs, data);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::vector<ShardSlot> slots(shards.begin(), shards.end());
        // This slot is always a data shard, so each round has something to rebuild. The next line
        // may pick the same slot, as at i = 0, t = 0, so one or two shards are lost, within the
        // parity of 4.
        slots[static_cast<std::size_t>((i + t) % 10)].reset();
        slots[static_cast<std::size_t>((i * 3 + t) % 14)].reset();
        // The slot choices repeat every 70 rounds, so in 200 rounds the threads both add matrices
        // to the shared coder and ask again for earlier ones.
        if (!rs->reconstruct_data(slots)) ++failures;
        for (std::size_t k = 0; k < 10; ++k) {
          if (!slots[k] || *slots[k] != data[k]) ++failures;
        }
      }
    });
  }
  // The threads use the coder, the shards and the counter by reference, so they must end before
  // the total is read and those locals go.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace lumivar::core::reed_solomon
