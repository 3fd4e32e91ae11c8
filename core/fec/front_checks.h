#pragma once
// The checks both codecs make before rebuilding a block, in this order:
// slot count, equal shard lengths, enough shards.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/fec/fec_codec.h"

namespace lumivar::core::fec {

struct BlockShape {
  std::size_t filled = 0;        // slots holding a shard
  std::size_t shard_bytes = 0;   // their common length (0 when none is filled)
  bool data_missing = false;     // some data slot is empty
};

// The shape of a block that passes the checks, or the first check it fails.
FecResult<BlockShape> check_reconstruct_front(std::size_t data, std::size_t recovery,
                                              std::span<const ShardSlot> shards);
// The same for a block held in place (its shards share one length).
FecResult<BlockShape> check_reconstruct_front(const BlockShards& block);

// Pointers to the filled slots (null for empty ones), for rebuild_missing.
std::vector<const std::uint8_t*> slot_pointers(std::span<const ShardSlot> shards);

}  // namespace lumivar::core::fec
