/*
 * Validates a block before a codec rebuilds it and reports its shape, for shards held either in
 * optional slots or behind raw pointers. Both overloads give the same errors for slot count and
 * shortage. slot_pointers turns the first form into the second, keeping null as the mark of a
 * missing shard.
 */
#include "core/fec/front_checks.h"

namespace lumivar::core::fec {

FecResult<BlockShape> check_reconstruct_front(std::size_t data, std::size_t recovery,
                                              std::span<const ShardSlot> shards) {
  if (shards.size() != data + recovery) {
    return std::unexpected(FecError::config("received length must equal data + recovery"));
  }
  BlockShape shape;
  for (std::size_t i = 0; i < shards.size(); ++i) {
    const auto& slot = shards[i];
    if (!slot) {
      if (i < data) shape.data_missing = true;
      continue;
    }
    // The test is on filled, not shard_bytes, so a first shard of zero length still fixes the
    // length the others must match.
    if (shape.filled > 0 && slot->size() != shape.shard_bytes) {
      return std::unexpected(FecError::config("shards in a block must be equal length"));
    }
    shape.shard_bytes = slot->size();
    ++shape.filled;
  }
  // Any mix of data and recovery counts: with data 4 and recovery 2, three filled slots fail as
  // too few (3 of 4).
  if (shape.filled < data) return std::unexpected(FecError::too_few_shards(shape.filled, data));
  return shape;
}

FecResult<BlockShape> check_reconstruct_front(const BlockShards& block) {
  if (block.shards.size() != block.data + block.recovery) {
    return std::unexpected(FecError::config("received length must equal data + recovery"));
  }
  BlockShape shape;
  for (std::size_t i = 0; i < block.shards.size(); ++i) {
    if (block.shards[i] == nullptr) {
      if (i < block.data) shape.data_missing = true;
      continue;
    }
    ++shape.filled;
  }
  if (shape.filled > 0) shape.shard_bytes = block.shard_bytes;
  if (shape.filled < block.data) return std::unexpected(FecError::too_few_shards(shape.filled, block.data));
  return shape;
}

std::vector<const std::uint8_t*> slot_pointers(std::span<const ShardSlot> shards) {
  // A filled slot of no bytes still has to read as filled.
  static const std::uint8_t kNoBytes = 0;
  std::vector<const std::uint8_t*> out(shards.size(), nullptr);
  for (std::size_t i = 0; i < shards.size(); ++i) {
    // An empty vector's data() may be null, which would read as missing.
    if (shards[i]) out[i] = shards[i]->empty() ? &kNoBytes : shards[i]->data();
  }
  return out;
}

}  // namespace lumivar::core::fec
