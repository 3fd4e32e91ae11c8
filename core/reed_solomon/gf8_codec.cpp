#include "core/reed_solomon/gf8_codec.h"

#include "core/fec/front_checks.h"
#include "core/reed_solomon/reed_solomon.h"

namespace lumivar::core::reed_solomon {
namespace {

fec::FecResult<std::vector<fec::Shard>> copy_data(std::size_t data, std::span<const fec::ShardSlot> shards) {
  std::vector<fec::Shard> out;
  out.reserve(data);
  for (std::size_t i = 0; i < data; ++i) {
    if (!shards[i]) return std::unexpected(fec::FecError::backend("reconstruction left an original missing"));
    out.push_back(*shards[i]);
  }
  return out;
}

}  // namespace

fec::FecResult<std::vector<fec::Shard>> Gf8Codec::reconstruct(std::size_t data, std::size_t recovery,
                                                              std::span<fec::ShardSlot> shards) const {
  if (auto front = fec::check_reconstruct_front(data, recovery, shards); !front) {
    return std::unexpected(front.error());
  }
  if (recovery == 0) return copy_data(data, shards);
  auto rs = ReedSolomon::create(data, recovery);
  if (!rs) return std::unexpected(fec::FecError::config("invalid GF(2^8) shard counts"));
  if (!rs->reconstruct_data(shards)) return std::unexpected(fec::FecError::backend("gf8 reconstruct"));
  return copy_data(data, shards);
}

fec::FecResult<std::vector<fec::Shard>> Gf8Codec::encode(std::span<const fec::Shard> data_shards,
                                                         std::size_t recovery) const {
  if (recovery == 0) return std::vector<fec::Shard>{};
  if (data_shards.empty()) return std::unexpected(fec::FecError::config("no data shards"));
  const std::size_t len = data_shards[0].size();
  for (const auto& s : data_shards) {
    if (s.size() != len) return std::unexpected(fec::FecError::config("data shards must be equal length"));
  }
  auto rs = ReedSolomon::create(data_shards.size(), recovery);
  if (!rs) return std::unexpected(fec::FecError::config("invalid GF(2^8) shard counts"));
  std::vector<fec::Shard> shards(data_shards.begin(), data_shards.end());
  shards.resize(data_shards.size() + recovery, fec::Shard(len, 0));
  if (!rs->encode(shards)) return std::unexpected(fec::FecError::backend("gf8 encode"));
  return std::vector<fec::Shard>(std::make_move_iterator(shards.begin() + static_cast<std::ptrdiff_t>(data_shards.size())),
                                 std::make_move_iterator(shards.end()));
}

}  // namespace lumivar::core::reed_solomon
