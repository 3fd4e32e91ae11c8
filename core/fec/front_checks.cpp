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
    if (shape.filled > 0 && slot->size() != shape.shard_bytes) {
      return std::unexpected(FecError::config("shards in a block must be equal length"));
    }
    shape.shard_bytes = slot->size();
    ++shape.filled;
  }
  if (shape.filled < data) return std::unexpected(FecError::too_few_shards(shape.filled, data));
  return shape;
}

}  // namespace lumivar::core::fec
