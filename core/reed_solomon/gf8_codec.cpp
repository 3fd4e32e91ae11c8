/*
 * Encodes and rebuilds Reed-Solomon shards: each operation checks its input, fetches a ReedSolomon
 * coder for the (data, recovery) shape and lets it do the field arithmetic. Built coders stay in a
 * list guarded by coders_->lock, so a repeated shape skips building its matrices. Shards lie with
 * the data first and the recovery after it. With zero recovery no coder is fetched.
 */
#include "core/reed_solomon/gf8_codec.h"

#include <algorithm>
#include <cstring>

#include "core/fec/front_checks.h"

namespace lumivar::core::reed_solomon {
namespace {

fec::FecResult<std::vector<fec::Shard>> copy_data(std::size_t data, std::span<const fec::ShardSlot> shards) {
  std::vector<fec::Shard> out;
  out.reserve(data);
  for (std::size_t i = 0; i < data; ++i) {
    // One empty slot among the first `data` fails the whole call, so a partial result is never
    // returned.
    if (!shards[i]) return std::unexpected(fec::FecError::backend("reconstruction left an original missing"));
    out.push_back(*shards[i]);
  }
  return out;
}

// The most a coder's matrices come to: its encoding matrix and a full decode
// cache of data x data inverses.
std::size_t coder_weight(std::size_t data, std::size_t recovery) {
  // At one byte per element, data 10 and recovery 4 give 14 * 10 = 140 for the encoding matrix,
  // plus 100 for each cached inverse.
  return (data + recovery) * data + ReedSolomon::kDecodeCacheLimit * data * data;
}

}  // namespace

std::shared_ptr<const ReedSolomon> Gf8Codec::coder(std::size_t data, std::size_t recovery) const {
  const std::pair key{data, recovery};
  {
    std::lock_guard guard(coders_->lock);
    for (const auto& [shape, kept] : coders_->kept) {
      if (shape == key) return kept;
    }
  }
  // Built without the lock; a caller racing for the same geometry may build
  // it too, and the later one is kept.
  auto made = ReedSolomon::create(data, recovery);
  // Null means the shape was refused; callers report it as a config error.
  if (!made) return nullptr;
  auto shared = std::make_shared<const ReedSolomon>(std::move(*made));
  const std::size_t weight = coder_weight(data, recovery);
  std::lock_guard guard(coders_->lock);
  auto& kept = coders_->kept;
  std::erase_if(kept, [&](const auto& entry) { return entry.first == key; });
  if (kept.size() >= kCoderLimit || coders_->budget_used + weight > kCoderBudgetBytes) {
    // The whole list is dropped, not just the oldest entry. Coders still in use live on through
    // their callers' shared_ptr. A coder heavier than the entire budget is still kept, alone.
    kept.clear();
    coders_->budget_used = 0;
  }
  kept.emplace_back(key, shared);
  coders_->budget_used += weight;
  return shared;
}

std::size_t Gf8Codec::coders_kept() const {
  std::lock_guard guard(coders_->lock);
  return coders_->kept.size();
}

fec::FecResult<std::vector<fec::Shard>> Gf8Codec::reconstruct(std::size_t data, std::size_t recovery,
                                                              std::span<fec::ShardSlot> shards) const {
  if (auto front = fec::check_reconstruct_front(data, recovery, shards); !front) {
    return std::unexpected(front.error());
  }
  if (recovery == 0) return copy_data(data, shards);
  const auto rs = coder(data, recovery);
  if (!rs) return std::unexpected(fec::FecError::config("invalid GF(2^8) shard counts"));
  // Works on the caller's own slots, which copy_data then reads.
  if (!rs->reconstruct_data(shards)) return std::unexpected(fec::FecError::backend("gf8 reconstruct"));
  return copy_data(data, shards);
}

fec::FecResult<void> Gf8Codec::rebuild_missing(const fec::BlockShards& block) const {
  const auto front = fec::check_reconstruct_front(block);
  if (!front) return std::unexpected(front.error());
  if (block.recovery == 0) {
    // Without recovery shards there is nothing to rebuild from, so a missing original is an error
    // and a full block needs no work.
    if (front->data_missing) return std::unexpected(fec::FecError::backend("reconstruction left an original missing"));
    return {};
  }
  const auto rs = coder(block.data, block.recovery);
  if (!rs) return std::unexpected(fec::FecError::config("invalid GF(2^8) shard counts"));
  if (!rs->reconstruct_data(block.shards, block.shard_bytes, block.rebuilt)) {
    return std::unexpected(fec::FecError::backend("gf8 reconstruct"));
  }
  return {};
}

fec::FecResult<std::vector<fec::Shard>> Gf8Codec::encode(std::span<const fec::Shard> data_shards,
                                                         std::size_t recovery) const {
  if (recovery == 0) return std::vector<fec::Shard>{};
  if (data_shards.empty()) return std::unexpected(fec::FecError::config("no data shards"));
  const std::size_t len = data_shards[0].size();
  for (const auto& s : data_shards) {
    if (s.size() != len) return std::unexpected(fec::FecError::config("data shards must be equal length"));
  }
  const auto rs = coder(data_shards.size(), recovery);
  if (!rs) return std::unexpected(fec::FecError::config("invalid GF(2^8) shard counts"));
  std::vector<fec::Shard> shards(data_shards.begin(), data_shards.end());
  // The coder wants one array: with 4 data shards and recovery 2, indexes 0 to 3 hold copies of
  // the data, and 4 and 5 start zeroed.
  shards.resize(data_shards.size() + recovery, fec::Shard(len, 0));
  if (!rs->encode(shards)) return std::unexpected(fec::FecError::backend("gf8 encode"));
  // Only the recovery tail is returned, moved rather than copied.
  return std::vector<fec::Shard>(std::make_move_iterator(shards.begin() + static_cast<std::ptrdiff_t>(data_shards.size())),
                                 std::make_move_iterator(shards.end()));
}

}  // namespace lumivar::core::reed_solomon
