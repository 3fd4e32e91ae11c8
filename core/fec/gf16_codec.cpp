#include "core/fec/gf16_codec.h"

#include "core/fec/front_checks.h"
#include "core/fec/gf16/gf16_engine.h"

namespace lumivar::core::fec {

Gf16Codec::Gf16Codec() { gf16::prepare_tables(); }

FecResult<std::vector<Shard>> Gf16Codec::encode(std::span<const Shard> data_shards, std::size_t recovery) const {
  if (recovery == 0) return std::vector<Shard>{};
  if (data_shards.empty()) return std::unexpected(FecError::config("no data shards"));
  const std::size_t len = data_shards.front().size();
  for (const Shard& s : data_shards) {
    if (s.size() != len) return std::unexpected(FecError::config("data shards must be equal length"));
  }
  if (len % 2 != 0) return std::unexpected(FecError::config("GF(2^16) shard length must be even"));
  const auto failed = [] { return std::unexpected(FecError::backend("gf16 encode")); };
  if (!gf16::counts_supported(data_shards.size(), recovery)) return failed();

  auto encoder = gf16::Encoder::create(data_shards.size(), recovery, len);
  if (!encoder) return failed();
  for (const Shard& s : data_shards) {
    if (!encoder->add_original(s)) return failed();
  }
  auto shards = encoder->encode();
  if (!shards) return failed();
  return std::move(*shards);
}

FecResult<std::vector<Shard>> Gf16Codec::reconstruct(std::size_t data, std::size_t recovery,
                                                     std::span<ShardSlot> shards) const {
  const auto shape = check_reconstruct_front(data, recovery, shards);
  if (!shape) return std::unexpected(shape.error());

  std::vector<Shard> out;
  out.reserve(data);
  if (!shape->data_missing || recovery == 0) {
    for (std::size_t i = 0; i < data; ++i) out.push_back(*shards[i]);
    return out;
  }

  const auto failed = [] { return std::unexpected(FecError::backend("gf16 decode")); };
  if (!gf16::counts_supported(data, recovery)) return failed();
  auto decoder = gf16::Decoder::create(data, recovery, shape->shard_bytes);
  if (!decoder) return failed();
  for (std::size_t i = 0; i < data; ++i) {
    if (shards[i] && !decoder->add_original(i, *shards[i])) return failed();
  }
  for (std::size_t r = 0; r < recovery; ++r) {
    const ShardSlot& slot = shards[data + r];
    if (slot && !decoder->add_recovery(r, *slot)) return failed();
  }
  auto restored = decoder->decode();
  if (!restored) return failed();

  for (std::size_t i = 0; i < data; ++i) {
    if (shards[i]) {
      out.push_back(*shards[i]);
    } else if ((*restored)[i]) {
      out.push_back(std::move(*(*restored)[i]));
    } else {
      return std::unexpected(FecError::backend("gf16 decode left an original missing"));
    }
  }
  return out;
}

}  // namespace lumivar::core::fec
