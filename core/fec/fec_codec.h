#pragma once
// The interface the receive path uses to rebuild FEC blocks. Two stateless
// implementations exist: Gf8Codec (GF(2^8), blocks of at most 255 shards) and
// Gf16Codec (GF(2^16), blocks of up to 65535 shards).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/support/fec_error.h"

namespace lumivar::core::fec {

using Shard = std::vector<std::uint8_t>;
// One slot per shard of a block: data shards first, then recovery shards.
using ShardSlot = std::optional<Shard>;

template <typename T>
using FecResult = std::expected<T, FecError>;

// One block as the receive path holds it: the shards stay where they are and
// only the missing data shards are written.
struct BlockShards {
  std::size_t data = 0;
  std::size_t recovery = 0;
  std::size_t shard_bytes = 0;  // the length of every shard
  // data + recovery entries, data shards first; null where a shard is missing.
  std::span<const std::uint8_t* const> shards;
  // One entry per data shard: where a missing one is to be written
  // (shard_bytes bytes); entries of present shards are not used.
  std::span<std::uint8_t* const> rebuilt;
};

class FecCodec {
 public:
  virtual ~FecCodec() = default;

  virtual bool is_gf16() const = 0;

  // Builds `recovery` recovery shards, in order, from equal-length data shards.
  virtual FecResult<std::vector<Shard>> encode(std::span<const Shard> data_shards, std::size_t recovery) const = 0;

  // Rebuilds the `data` data shards of one block from `data` + `recovery`
  // slots, each empty or holding one shard. An implementation may fill empty
  // data slots in place while it works; the caller drops the slots afterwards.
  virtual FecResult<std::vector<Shard>> reconstruct(std::size_t data, std::size_t recovery,
                                                    std::span<ShardSlot> shards) const = 0;

  // reconstruct without the copies: writes each missing data shard to its
  // place in `block.rebuilt`, reading the other shards where they lie. It
  // succeeds and fails exactly where reconstruct does for the same shards,
  // with the same errors.
  virtual FecResult<void> rebuild_missing(const BlockShards& block) const = 0;
};

}  // namespace lumivar::core::fec
