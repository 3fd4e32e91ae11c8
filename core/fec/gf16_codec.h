#pragma once
// FecCodec over GF(2^16): blocks of up to 65535 shards, recovery shards as
// the host's encoder makes them.

#include "core/fec/fec_codec.h"

namespace lumivar::core::fec {

class Gf16Codec final : public FecCodec {
 public:
  // Builds the engine's process-wide tables, so that the first block rebuilt
  // on the receive path is as fast as the rest.
  Gf16Codec();

  bool is_gf16() const override { return true; }
  FecResult<std::vector<Shard>> encode(std::span<const Shard> data_shards, std::size_t recovery) const override;
  // Only reads the slots.
  FecResult<std::vector<Shard>> reconstruct(std::size_t data, std::size_t recovery,
                                            std::span<ShardSlot> shards) const override;
  FecResult<void> rebuild_missing(const BlockShards& block) const override;
};

}  // namespace lumivar::core::fec
