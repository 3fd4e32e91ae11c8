#pragma once
// The GF(2^16) erasure-code engine: FFT-based Reed-Solomon over GF(2^16)
// whose recovery shards match the host's encoder byte for byte.
//
// Shards are any non-zero even number of bytes. Each call sizes its work
// buffer once, copies the shards in (in 64-byte blocks of 32 low bytes and
// 32 high bytes of 32 words), runs the transforms in place and copies out.
//
// A decoder restores missing data shards either with the transforms over
// all positions (erasure locator, IFFT, formal derivative, FFT), or, for a
// high-rate block with few losses, by re-encoding the received data and
// solving the small linear system the missing shards satisfy. Missing shards
// of a consistent block are uniquely determined, so both give the same bytes;
// the cheaper one is picked from the counts.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/fec/gf16/gf16_kernels.h"

namespace lumivar::core::fec::gf16 {

enum class EngineError {
  UnsupportedCounts,
  BadShardLength,   // zero or odd
  WrongShardSize,   // a shard differs from the length the coder was made for
  IndexOutOfRange,
  DuplicateIndex,
  TooFewShards,
  TooManyShards,
  Inconsistent,     // the shards admit no solution (cannot happen for shards of one block)
  Spent,            // encode or decode ran already: it works in place, so only once
};

// Builds the field tables and the multiplier tables `level` reads (some
// milliseconds, once per process), so that the first block coded later does
// not pay for them.
void prepare_tables(SimdLevel level = best_simd_level());

// The count rule: 1 <= data, recovery <= 65536 and
// min(pow2(data), pow2(recovery)) + max(data, recovery) <= 65536.
bool counts_supported(std::size_t data, std::size_t recovery);
// Which of the two rates the host's encoder picks for these counts: "high"
// works in recovery-sized chunks, "low" in data-sized chunks.
bool uses_high_rate(std::size_t data, std::size_t recovery);

namespace detail {
// Work buffers go back to a few kept per thread when their coder goes, so
// coding block after block of one shape touches no fresh pages.
struct ReturnWork {
  std::size_t bytes = 0;
  void operator()(std::uint8_t* p) const;
};
using WorkBuffer = std::unique_ptr<std::uint8_t[], ReturnWork>;
}  // namespace detail

class Encoder {
 public:
  static std::expected<Encoder, EngineError> create(std::size_t data, std::size_t recovery,
                                                    std::size_t shard_bytes,
                                                    SimdLevel level = best_simd_level());
  // With kernels given directly (a benchmark's other implementation); they
  // must run on this processor.
  static std::expected<Encoder, EngineError> create(std::size_t data, std::size_t recovery,
                                                    std::size_t shard_bytes, const Kernels& kernels);

  // Data shards are added in order.
  std::expected<void, EngineError> add_original(std::span<const std::uint8_t> shard);
  // The recovery shards in order, once every data shard was added; once only.
  std::expected<std::vector<std::vector<std::uint8_t>>, EngineError> encode();
  // The same without copies: after it, recovery(r) is recovery shard r,
  // inside the encoder (valid while it lives). Once only, like encode.
  std::expected<void, EngineError> encode_in_place();
  // encode_in_place of all the data shards at once, instead of add_original
  // one by one: where the kernels can, the shards are read by the first
  // transform pass rather than copied in first.
  std::expected<void, EngineError> encode_from(std::span<const std::span<const std::uint8_t>> data);
  std::span<const std::uint8_t> recovery(std::size_t r) const;

 private:
  Encoder() = default;
  // The transforms, with the data shards in the work buffer or, where
  // `srcs` is given, read from there over their first src_bytes.
  void transform_all(const std::uint8_t* const* srcs, std::size_t src_bytes);

  std::size_t data_ = 0;
  std::size_t recovery_ = 0;
  std::size_t shard_bytes_ = 0;
  std::size_t block_bytes_ = 0;  // shard_bytes_ rounded up to 64
  std::size_t chunk_ = 0;        // shards per transform
  bool high_ = true;
  std::size_t added_ = 0;
  bool spent_ = false;
  const Kernels* kernels_ = nullptr;
  Multipliers mul_;
  detail::WorkBuffer work_;
};

// How a decoder restores missing data shards; both give the same bytes.
// Elimination applies to high-rate blocks only; Auto picks the cheaper.
enum class DecodeRoute { Auto, Transform, Elimination };

class Decoder {
 public:
  static std::expected<Decoder, EngineError> create(std::size_t data, std::size_t recovery,
                                                    std::size_t shard_bytes,
                                                    SimdLevel level = best_simd_level());
  // With kernels given directly, as for the encoder.
  static std::expected<Decoder, EngineError> create(std::size_t data, std::size_t recovery,
                                                    std::size_t shard_bytes, const Kernels& kernels);

  std::expected<void, EngineError> add_original(std::size_t index, std::span<const std::uint8_t> shard);
  std::expected<void, EngineError> add_recovery(std::size_t index, std::span<const std::uint8_t> shard);
  // One entry per data shard: the restored bytes for each one that was not
  // added, nothing for those that were. Once only.
  std::expected<std::vector<std::optional<std::vector<std::uint8_t>>>, EngineError> decode(
      DecodeRoute route = DecodeRoute::Auto);

 private:
  Decoder() = default;
  std::expected<void, EngineError> add_at(std::size_t position, std::span<const std::uint8_t> shard);
  bool elimination_is_cheaper(std::size_t missing) const;
  std::expected<void, EngineError> decode_by_elimination(std::span<const std::uint32_t> missing,
                                                         std::vector<std::optional<std::vector<std::uint8_t>>>& out);

  std::size_t data_ = 0;
  std::size_t recovery_ = 0;
  std::size_t shard_bytes_ = 0;
  std::size_t block_bytes_ = 0;
  std::size_t chunk_ = 0;       // where the second kind of shard starts
  std::size_t positions_ = 0;   // transform size
  bool high_ = true;
  std::size_t received_count_ = 0;
  bool spent_ = false;
  std::vector<std::uint8_t> received_;  // per position
  const Kernels* kernels_ = nullptr;
  Multipliers mul_;
  detail::WorkBuffer work_;
};

// The erasure-locator logarithms, exposed for tests and the benchmark.
namespace locator {

enum class Route { Auto, Direct, Transform };

// lambda[p] = sum over erased e != p of log(p xor e), mod 65535, for every p
// in `wanted`. `erased` flags the positions below N = erased.size() (a power
// of two); `tail` is the contribution of erased positions at or beyond N,
// which is the same for every p < N. Only residues are meaningful: 0 and
// 65535 are the same value.
void compute(std::span<const std::uint8_t> erased, std::uint16_t tail, std::span<const std::uint32_t> wanted,
             std::span<std::uint16_t> lambda, Route route = Route::Auto);

// The same over all 65536 positions with two full Walsh-Hadamard transforms,
// as the host's library computes it.
std::vector<std::uint16_t> compute_full(std::span<const std::uint8_t> erased_all);

}  // namespace locator

}  // namespace lumivar::core::fec::gf16
