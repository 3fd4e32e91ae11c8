#pragma once
// The FecCodec of sessions that use GF(2^8): a fresh ReedSolomon per call.

#include "core/fec/fec_codec.h"

namespace lumivar::core::reed_solomon {

class Gf8Codec final : public fec::FecCodec {
 public:
  bool is_gf16() const override { return false; }
  fec::FecResult<std::vector<fec::Shard>> encode(std::span<const fec::Shard> data_shards,
                                                 std::size_t recovery) const override;
  // Fills the empty data slots of `shards` in place as it rebuilds them.
  fec::FecResult<std::vector<fec::Shard>> reconstruct(std::size_t data, std::size_t recovery,
                                                      std::span<fec::ShardSlot> shards) const override;
};

}  // namespace lumivar::core::reed_solomon
