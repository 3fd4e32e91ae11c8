/*
 * Pins down which refusal check_reconstruct_front gives when a block breaks its rules, and the
 * shape it reports for a block it accepts. Blocks come from lists of shard lengths in which a
 * negative number leaves the slot empty.
 */
#include <gtest/gtest.h>

#include "core/fec/front_checks.h"

namespace lumivar::core::fec {
namespace {

std::vector<ShardSlot> slots(std::initializer_list<int> lengths) {
  std::vector<ShardSlot> out;
  for (int n : lengths) {
    if (n < 0) {
      out.emplace_back();
    } else {
      out.emplace_back(Shard(static_cast<std::size_t>(n), 0xAB));
    }
  }
  return out;
}

TEST(FrontChecks, RefusalsInOrder) {
  // Wrong slot count wins over unequal lengths.
  auto wrong_count = slots({4, 6, 4, 4, 4, 4, 4});
  EXPECT_EQ(check_reconstruct_front(4, 2, wrong_count).error(),
            FecError::config("received length must equal data + recovery"));

  auto unequal = slots({1200, -1, 1202, -1, 1200, 1200});
  EXPECT_EQ(check_reconstruct_front(4, 2, unequal).error(),
            FecError::config("shards in a block must be equal length"));

  auto too_few = slots({8, -1, -1, 8, -1, 8});
  // Slots 0, 3 and 5 are filled, so three shards are present where four are needed; data and
  // recovery count alike.
  EXPECT_EQ(check_reconstruct_front(4, 2, too_few).error(), FecError::too_few_shards(3, 4));
}

TEST(FrontChecks, ShapeOfAcceptedBlock) {
  auto holes = slots({16, -1, 16, -1, 16, 16});
  const auto shape = check_reconstruct_front(4, 2, holes);
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->filled, 4u);
  EXPECT_EQ(shape->shard_bytes, 16u);
  EXPECT_TRUE(shape->data_missing);

  // Only recovery slots are empty, so nothing needs rebuilding.
  auto full_data = slots({16, 16, 16, 16, -1, -1});
  EXPECT_FALSE(check_reconstruct_front(4, 2, full_data)->data_missing);
}

}  // namespace
}  // namespace lumivar::core::fec
