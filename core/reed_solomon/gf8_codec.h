#pragma once
// The FecCodec of sessions that use GF(2^8). A coder is built once per block
// geometry (data and recovery counts) and kept, so that its decode matrices,
// cached per loss pattern, serve every later block of that shape.

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/fec/fec_codec.h"
#include "core/reed_solomon/reed_solomon.h"

namespace lumivar::core::reed_solomon {

class Gf8Codec final : public fec::FecCodec {
 public:
  // Coders kept at most; the set is emptied, not thinned, when a new
  // geometry would pass either bound.
  static constexpr std::size_t kCoderLimit = 64;
  // What the kept coders' matrices may come to with full decode caches.
  static constexpr std::size_t kCoderBudgetBytes = std::size_t{64} << 20;

  Gf8Codec() : coders_(std::make_shared<Coders>()) {}

  bool is_gf16() const override { return false; }
  fec::FecResult<std::vector<fec::Shard>> encode(std::span<const fec::Shard> data_shards,
                                                 std::size_t recovery) const override;
  // Fills the empty data slots of `shards` in place as it rebuilds them.
  fec::FecResult<std::vector<fec::Shard>> reconstruct(std::size_t data, std::size_t recovery,
                                                      std::span<fec::ShardSlot> shards) const override;
  fec::FecResult<void> rebuild_missing(const fec::BlockShards& block) const override;

  // The coder for a geometry, built on first use; nullptr for counts no
  // coder takes.
  std::shared_ptr<const ReedSolomon> coder(std::size_t data, std::size_t recovery) const;
  std::size_t coders_kept() const;

 private:
  struct Coders {
    std::mutex lock;
    std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::shared_ptr<const ReedSolomon>>> kept;
    std::size_t budget_used = 0;
  };
  // Copies of a codec share one set of coders.
  std::shared_ptr<Coders> coders_;
};

}  // namespace lumivar::core::reed_solomon
