/*
 * Adapts the GF(2^16) engine to the codec interface: each call checks its arguments, feeds the
 * shards to a fresh encoder or decoder and copies the results out. reconstruct allocates the
 * output shards and passes pointers into them to rebuild_missing, which does the decoding. Engine
 * refusals come back as backend errors, while unequal or odd shard lengths in encode are config
 * errors.
 */
#include "core/fec/gf16_codec.h"

#include <cstring>

#include "core/fec/front_checks.h"
#include "core/fec/gf16/gf16_engine.h"

namespace lumivar::core::fec {

Gf16Codec::Gf16Codec() { gf16::prepare_tables(); }

FecResult<std::vector<Shard>> Gf16Codec::encode(std::span<const Shard> data_shards, std::size_t recovery) const {
  // Asking for no recovery shards succeeds before any check, even with no data shards.
  if (recovery == 0) return std::vector<Shard>{};
  if (data_shards.empty()) return std::unexpected(FecError::config("no data shards"));
  const std::size_t len = data_shards.front().size();
  for (const Shard& s : data_shards) {
    if (s.size() != len) return std::unexpected(FecError::config("data shards must be equal length"));
  }
  // A field element takes two bytes, so an odd length would end in half a word.
  if (len % 2 != 0) return std::unexpected(FecError::config("GF(2^16) shard length must be even"));
  const auto failed = [] { return std::unexpected(FecError::backend("gf16 encode")); };
  if (!gf16::counts_supported(data_shards.size(), recovery)) return failed();

  auto encoder = gf16::Encoder::create(data_shards.size(), recovery, len);
  if (!encoder) return failed();
  const std::vector<std::span<const std::uint8_t>> views(data_shards.begin(), data_shards.end());
  if (!encoder->encode_from(views)) return failed();
  std::vector<Shard> out;
  out.reserve(recovery);
  for (std::size_t r = 0; r < recovery; ++r) out.emplace_back(encoder->recovery(r).begin(), encoder->recovery(r).end());
  return out;
}

FecResult<std::vector<Shard>> Gf16Codec::reconstruct(std::size_t data, std::size_t recovery,
                                                     std::span<ShardSlot> shards) const {
  const auto shape = check_reconstruct_front(data, recovery, shards);
  if (!shape) return std::unexpected(shape.error());

  std::vector<Shard> out(data);
  // Entries stay null for shards that are present, which rebuild_missing skips. The output shards
  // must not be resized once their pointers are stored here.
  std::vector<std::uint8_t*> rebuilt(data, nullptr);
  for (std::size_t i = 0; i < data; ++i) {
    if (shards[i]) {
      out[i] = *shards[i];
    } else {
      out[i].resize(shape->shard_bytes);
      rebuilt[i] = out[i].data();
    }
  }
  if (!shape->data_missing || recovery == 0) return out;
  const auto present = slot_pointers(shards);
  const BlockShards block{.data = data, .recovery = recovery, .shard_bytes = shape->shard_bytes,
                          .shards = present, .rebuilt = rebuilt};
  if (auto done = rebuild_missing(block); !done) return std::unexpected(done.error());
  return out;
}

FecResult<void> Gf16Codec::rebuild_missing(const BlockShards& block) const {
  // Callers can also enter here directly, so the block is checked even when reconstruct has just
  // checked its slots.
  const auto shape = check_reconstruct_front(block);
  if (!shape) return std::unexpected(shape.error());
  if (!shape->data_missing || block.recovery == 0) return {};

  const std::size_t data = block.data;
  const std::size_t len = block.shard_bytes;
  const auto failed = [] { return std::unexpected(FecError::backend("gf16 decode")); };
  if (!gf16::counts_supported(data, block.recovery)) return failed();
  auto decoder = gf16::Decoder::create(data, block.recovery, len);
  if (!decoder) return failed();
  for (std::size_t i = 0; i < data; ++i) {
    if (block.shards[i] != nullptr && !decoder->add_original(i, std::span(block.shards[i], len))) return failed();
  }
  for (std::size_t r = 0; r < block.recovery; ++r) {
    // Recovery shards follow the data shards: with data = 10, recovery shard 2 is
    // block.shards[12].
    const std::uint8_t* shard = block.shards[data + r];
    if (shard != nullptr && !decoder->add_recovery(r, std::span(shard, len))) return failed();
  }
  auto restored = decoder->decode();
  if (!restored) return failed();
  // The caller's buffers are written only from here on, so an earlier failure leaves them
  // untouched; one inside this loop may leave some already filled.
  for (std::size_t i = 0; i < data; ++i) {
    if (block.shards[i] != nullptr) continue;
    if (!(*restored)[i]) return std::unexpected(FecError::backend("gf16 decode left an original missing"));
    // An empty shard's pointers may be null, which memcpy does not allow even for zero bytes.
    if (len != 0) std::memcpy(block.rebuilt[i], (*restored)[i]->data(), len);
  }
  return {};
}

}  // namespace lumivar::core::fec
