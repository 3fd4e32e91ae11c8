#pragma once
// Shard arithmetic of the GF(2^16) engine, one implementation per SIMD level.
// Every level works on the same 64-byte block layout (32 low bytes, then the
// 32 high bytes of the same 32 words) and gives the same bytes.

#include <cstddef>
#include <cstdint>

#include "core/fec/gf16/gf16_mul_table.h"

namespace lumivar::core::fec::gf16 {

// Avx512Gfni multiplies with GF2P8AFFINEQB bit matrices instead of nibble
// look-ups.
enum class SimdLevel { Scalar, Ssse3, Avx2, Avx512, Avx512Gfni };

const char* simd_level_name(SimdLevel level);
bool simd_level_supported(SimdLevel level);
// The fastest level this CPU runs.
SimdLevel best_simd_level();

// One additive FFT or IFFT over n consecutive shards of `shard_bytes` each
// (a multiple of 64) starting at `base`, with evaluation shift `shift`.
// `limit` truncates: for an FFT only outputs below it are wanted, for an IFFT
// inputs from it upward are zero; either way groups starting at or past it
// are skipped.
struct TransformArgs {
  std::uint8_t* base;
  std::size_t shard_bytes;
  std::size_t n;
  std::size_t shift;
  std::size_t limit;
  const std::uint16_t* skew;
  Multipliers mul;
};

struct Kernels {
  // dst ^= src over `bytes` (a multiple of 64).
  void (*xor_into)(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes);
  // data = data * c in place, c given by its logarithm.
  void (*mul)(std::uint8_t* data, Multipliers mul, std::uint16_t log, std::size_t bytes);
  // dsts[j] ^= src * c_j for j < count, c_j given by logs[j]; one pass over src.
  void (*mul_add_rows)(std::uint8_t* const* dsts, const std::uint16_t* logs, std::size_t count,
                       const std::uint8_t* src, Multipliers mul, std::size_t bytes);
  // outs[t] = sum over j of c[t][j] * srcs[j]; c[t][j] is given by
  // logs[t * src_count + j] where nonzero[t * src_count + j], and is zero
  // elsewhere. Each source block is read once for several outputs.
  void (*dot_rows)(std::uint8_t* const* outs, std::size_t out_count, const std::uint8_t* const* srcs,
                   std::size_t src_count, const std::uint16_t* logs, const std::uint8_t* nonzero, Multipliers mul,
                   std::size_t bytes);
  void (*fft)(const TransformArgs& args);
  void (*ifft)(const TransformArgs& args);
  // An IFFT whose inputs are not in place yet: shard i of the transform
  // (i < n) is read from srcs[i] over its first `src_bytes` (a multiple of
  // 64) and from the base buffer beyond, and the first level writes the base
  // buffer, so loading the shards costs no pass of its own. srcs[i] may be
  // the shard's place in the base buffer itself. Null where a level has no
  // such routine (the caller loads the shards and runs ifft).
  void (*ifft_from)(const TransformArgs& args, const std::uint8_t* const* srcs, std::size_t src_bytes);
  bool uses_affine;  // reads Multipliers::affine rather than ::tables
};

// The kernels of one level; the level must be supported by this CPU.
const Kernels& kernels_for(SimdLevel level);

// Per-level entry points, each in a file compiled with that level's flags.
const Kernels& scalar_kernels();
const Kernels& ssse3_kernels();
const Kernels& avx2_kernels();
const Kernels& avx512_kernels();
const Kernels& avx512_gfni_kernels();

}  // namespace lumivar::core::fec::gf16
