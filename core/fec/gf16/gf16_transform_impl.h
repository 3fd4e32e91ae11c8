#pragma once
// The transforms, written once over a kernel policy and instantiated in each
// SIMD level's file. Everything here has internal linkage so that code built
// with one level's instruction set never serves a caller of another level.
// This header must include nothing that emits shared inline code.

#include <cstddef>
#include <cstdint>

#include "core/fec/gf16/gf16_kernels.h"

namespace lumivar::core::fec::gf16 {
namespace {

constexpr std::uint16_t kZeroTwiddle = 65535;

// Policy P provides: struct Prepared (value-initialized it multiplies by
// zero); prepare(Multipliers, log) -> Prepared; kUsesAffine; kRadix4;
// kTiledLevels (with it, ifft_butterfly_from(a, b, a_src, b_src, Prepared,
// bytes) and xor_from(a, b, a_src, b_src, bytes): the IFFT butterfly, and
// its zero-twiddle form, reading the sources and writing a and b);
// xor_into(dst, src, bytes); mul(data, Prepared, bytes);
// mul_add(dst, src, Prepared, bytes): dst ^= src*c;
// mul_add_rows(dsts, Prepared*, count, src, bytes): the same for several dsts;
// fft_butterfly(a, b, Prepared, bytes): a ^= b*c, then b ^= a;
// ifft_butterfly(a, b, Prepared, bytes): b ^= a, then a ^= b*c.
// Policies with kRadix4 also provide kDotOutputs, Block (one 64-byte block in registers),
// load_block, store_block, zero_block, xor_block, mul_block(Prepared,
// Block), and Operand with operand(Block) and mul_operand(Prepared, Operand)
// (a block made ready once for several multipliers), used to fuse two levels
// into one pass over memory and to keep accumulators in registers.

template <class P>
void fft_level(const TransformArgs& t, std::size_t dist) {
  const std::size_t sb = t.shard_bytes;
  for (std::size_t r = 0; r < t.n && r < t.limit; r += 2 * dist) {
    const std::uint16_t log = t.skew[r + dist + t.shift - 1];
    std::uint8_t* a = t.base + r * sb;
    std::uint8_t* b = a + dist * sb;
    // The shards of one group are contiguous and share the twiddle, so the
    // whole group is one butterfly over dist shards' bytes.
    if (log == kZeroTwiddle) {
      P::xor_into(b, a, dist * sb);
    } else {
      P::fft_butterfly(a, b, P::prepare(t.mul, log), dist * sb);
    }
  }
}

template <class P>
void ifft_level(const TransformArgs& t, std::size_t dist) {
  const std::size_t sb = t.shard_bytes;
  for (std::size_t r = 0; r < t.n && r < t.limit; r += 2 * dist) {
    const std::uint16_t log = t.skew[r + dist + t.shift - 1];
    std::uint8_t* a = t.base + r * sb;
    std::uint8_t* b = a + dist * sb;
    if (log == kZeroTwiddle) {
      P::xor_into(b, a, dist * sb);
    } else {
      P::ifft_butterfly(a, b, P::prepare(t.mul, log), dist * sb);
    }
  }
}

// Twiddles of a fused group: w for the wide level (pairs 2d apart), a and b
// for the two halves of the narrow level (pairs d apart).
template <class P>
struct Quad {
  typename P::Prepared w;
  typename P::Prepared a;
  typename P::Prepared b;
};

// Two FFT levels over the 4d shards at x: wide (x0,x2),(x1,x3), then narrow
// (x0,x1),(x2,x3). A twiddle left out is the zero twiddle.
template <class P, bool MulW, bool MulA, bool MulB>
void fft4(std::uint8_t* x, std::size_t quarter, const Quad<P>& q) {
  for (std::size_t o = 0; o < quarter; o += 64) {
    auto x0 = P::load_block(x + o);
    auto x1 = P::load_block(x + quarter + o);
    auto x2 = P::load_block(x + 2 * quarter + o);
    auto x3 = P::load_block(x + 3 * quarter + o);
    if constexpr (MulW) {
      x0 = P::xor_block(x0, P::mul_block(q.w, x2));
      x1 = P::xor_block(x1, P::mul_block(q.w, x3));
    }
    x2 = P::xor_block(x2, x0);
    x3 = P::xor_block(x3, x1);
    if constexpr (MulA) x0 = P::xor_block(x0, P::mul_block(q.a, x1));
    x1 = P::xor_block(x1, x0);
    if constexpr (MulB) x2 = P::xor_block(x2, P::mul_block(q.b, x3));
    x3 = P::xor_block(x3, x2);
    P::store_block(x + o, x0);
    P::store_block(x + quarter + o, x1);
    P::store_block(x + 2 * quarter + o, x2);
    P::store_block(x + 3 * quarter + o, x3);
  }
}

// The inverse order: narrow (x0,x1),(x2,x3), then wide (x0,x2),(x1,x3).
template <class P, bool MulW, bool MulA, bool MulB>
void ifft4(std::uint8_t* x, std::size_t quarter, const Quad<P>& q) {
  for (std::size_t o = 0; o < quarter; o += 64) {
    auto x0 = P::load_block(x + o);
    auto x1 = P::load_block(x + quarter + o);
    auto x2 = P::load_block(x + 2 * quarter + o);
    auto x3 = P::load_block(x + 3 * quarter + o);
    x1 = P::xor_block(x1, x0);
    if constexpr (MulA) x0 = P::xor_block(x0, P::mul_block(q.a, x1));
    x3 = P::xor_block(x3, x2);
    if constexpr (MulB) x2 = P::xor_block(x2, P::mul_block(q.b, x3));
    x2 = P::xor_block(x2, x0);
    x3 = P::xor_block(x3, x1);
    if constexpr (MulW) {
      x0 = P::xor_block(x0, P::mul_block(q.w, x2));
      x1 = P::xor_block(x1, P::mul_block(q.w, x3));
    }
    P::store_block(x + o, x0);
    P::store_block(x + quarter + o, x1);
    P::store_block(x + 2 * quarter + o, x2);
    P::store_block(x + 3 * quarter + o, x3);
  }
}

template <class P, bool Inverse>
void quad_group(const TransformArgs& t, std::size_t r, std::size_t d) {
  const std::uint16_t lw = t.skew[r + 2 * d + t.shift - 1];
  const std::uint16_t la = t.skew[r + d + t.shift - 1];
  const std::uint16_t lb = t.skew[r + 3 * d + t.shift - 1];
  Quad<P> q;
  const bool mw = lw != kZeroTwiddle;
  const bool ma = la != kZeroTwiddle;
  const bool mb = lb != kZeroTwiddle;
  if (mw) q.w = P::prepare(t.mul, lw);
  if (ma) q.a = P::prepare(t.mul, la);
  if (mb) q.b = P::prepare(t.mul, lb);
  std::uint8_t* x = t.base + r * t.shard_bytes;
  const std::size_t quarter = d * t.shard_bytes;
  const unsigned which = (mw ? 4u : 0u) | (ma ? 2u : 0u) | (mb ? 1u : 0u);
  using Fn = void (*)(std::uint8_t*, std::size_t, const Quad<P>&);
  static constexpr Fn kFft[8] = {fft4<P, false, false, false>, fft4<P, false, false, true>,
                                 fft4<P, false, true, false>,  fft4<P, false, true, true>,
                                 fft4<P, true, false, false>,  fft4<P, true, false, true>,
                                 fft4<P, true, true, false>,   fft4<P, true, true, true>};
  static constexpr Fn kIfft[8] = {ifft4<P, false, false, false>, ifft4<P, false, false, true>,
                                  ifft4<P, false, true, false>,  ifft4<P, false, true, true>,
                                  ifft4<P, true, false, false>,  ifft4<P, true, false, true>,
                                  ifft4<P, true, true, false>,   ifft4<P, true, true, true>};
  (Inverse ? kIfft : kFft)[which](x, quarter, q);
}


// One butterfly of a level over `bytes` at a and b with the twiddle whose
// logarithm is `log`, or the plain XOR of the zero twiddle. The twiddle is
// prepared right here, where the butterfly's loop keeps it in registers.
template <class P, bool Inverse>
void butterfly(std::uint8_t* a, std::uint8_t* b, Multipliers mul, std::uint16_t log, std::size_t bytes) {
  if (log == kZeroTwiddle) {
    P::xor_into(b, a, bytes);
  } else if constexpr (Inverse) {
    P::ifft_butterfly(a, b, P::prepare(mul, log), bytes);
  } else {
    P::fft_butterfly(a, b, P::prepare(mul, log), bytes);
  }
}

// Bytes of each part of a tiled group that one tile covers: all the parts'
// runs of one tile (16 KB) stay in the first-level cache from the group's
// first level to its last.
constexpr std::size_t kTileSpan = 16384;

// L levels over one group of 2^L parts of d shards each, starting at shard
// r0, tile by tile: each level is a run of plain butterflies whose one
// twiddle stays in registers, and the tile's bytes stay in cache from the
// group's first level to its last, so the whole buffer passes through the
// cache once per L levels. For a register file too small to hold the
// twiddles of a fused multi-level step at once. The FFT runs the group's
// levels wide to narrow, the IFFT narrow to wide; the first level of an
// IFFT may read its inputs from `srcs` (per part, over their first
// src_bytes) instead of the base buffer.
template <class P, bool Inverse, unsigned L>
void tiled_group(const TransformArgs& t, std::size_t r0, std::size_t d, const std::uint8_t* const* srcs = nullptr,
                 std::size_t src_bytes = 0) {
  constexpr std::size_t kParts = std::size_t{1} << L;
  const std::size_t part_bytes = d * t.shard_bytes;
  // logs[l][k]: twiddle of sub-group k at level l (l = 0 the widest).
  std::uint16_t logs[L][kParts / 2];
  for (unsigned l = 0; l < L; ++l) {
    const std::size_t dist = d << (L - 1 - l);
    for (std::size_t k = 0; k < (std::size_t{1} << l); ++k) logs[l][k] = t.skew[r0 + k * 2 * dist + dist + t.shift - 1];
  }
  std::uint8_t* part[kParts];
  for (std::size_t q = 0; q < kParts; ++q) part[q] = t.base + r0 * t.shard_bytes + q * part_bytes;
  // Sub-groups starting at or past the limit are skipped, as a level on its
  // own skips its groups there.
  auto level = [&](unsigned l, std::size_t o, std::size_t n) {
    const std::size_t half = kParts >> (l + 1);
    for (std::size_t k = 0; k < (std::size_t{1} << l); ++k) {
      if (r0 + k * 2 * half * d >= t.limit) break;
      for (std::size_t q = k * 2 * half; q < k * 2 * half + half; ++q) {
        butterfly<P, Inverse>(part[q] + o, part[q + half] + o, t.mul, logs[l][k], n);
      }
    }
  };
  // The narrowest level of an IFFT taking its inputs from the sources.
  auto level_from = [&](std::size_t o, std::size_t n) {
    for (std::size_t q = 0; q < kParts && r0 + q * d < t.limit; q += 2) {
      const std::uint16_t log = logs[L - 1][q / 2];
      const std::uint8_t* a = srcs[q] + o;
      const std::uint8_t* b = srcs[q + 1] + o;
      if (log == kZeroTwiddle) {
        P::xor_from(part[q] + o, part[q + 1] + o, a, b, n);
      } else {
        P::ifft_butterfly_from(part[q] + o, part[q + 1] + o, a, b, P::prepare(t.mul, log), n);
      }
    }
  };
  const std::size_t tile = kTileSpan / kParts;
  for (std::size_t o = 0; o < part_bytes; o += tile) {
    const std::size_t n = part_bytes - o < tile ? part_bytes - o : tile;
    if constexpr (Inverse) {
      unsigned first = L;
      if constexpr (P::kTiledLevels) {
        if (srcs != nullptr) {
          // Sources cover src_bytes of a one-shard part; the rest of the
          // tile is in place already.
          const std::size_t from = o < src_bytes ? (src_bytes - o < n ? src_bytes - o : n) : 0;
          if (from != 0) level_from(o, from);
          if (from != n) {
            for (std::size_t q = 0; q < kParts && r0 + q * d < t.limit; q += 2) {
              butterfly<P, true>(part[q] + o + from, part[q + 1] + o + from, t.mul, logs[L - 1][q / 2], n - from);
            }
          }
          first = L - 1;
        }
      }
      for (unsigned l = first; l-- > 0;) level(l, o, n);
    } else {
      for (unsigned l = 0; l < L; ++l) level(l, o, n);
    }
  }
}

// How many levels the next tiled pass takes: three where it can, never a
// lone level where two pairs would do.
constexpr unsigned tiled_pass_levels(unsigned left) { return left >= 5 || left == 3 ? 3 : (left >= 2 ? 2 : 1); }

template <class P, bool Inverse>
void tiled_pass(const TransformArgs& t, unsigned levels, std::size_t d, const std::uint8_t* const* srcs = nullptr,
                std::size_t src_bytes = 0) {
  const std::size_t span = d << levels;
  for (std::size_t r = 0; r < t.n && r < t.limit; r += span) {
    const std::uint8_t* const* from = srcs != nullptr ? srcs + r : nullptr;
    if (levels == 3) {
      tiled_group<P, Inverse, 3>(t, r, d, from, src_bytes);
    } else {
      tiled_group<P, Inverse, 2>(t, r, d, from, src_bytes);
    }
  }
}

// Levels from wide to narrow. Groups starting at or past the limit are
// skipped; a fused group that straddles it computes a little more than
// needed, which changes nothing.
template <class P>
void fft_impl(const TransformArgs& t) {
  std::size_t dist = t.n >> 1;
  if constexpr (P::kTiledLevels) {
    unsigned left = static_cast<unsigned>(__builtin_ctzll(t.n));
    while (left > 0) {
      const unsigned levels = tiled_pass_levels(left);
      if (levels == 1) {
        fft_level<P>(t, dist);
      } else {
        tiled_pass<P, false>(t, levels, dist >> (levels - 1));
      }
      dist >>= levels;
      left -= levels;
    }
  } else if constexpr (P::kRadix4) {
    if (dist != 0 && (static_cast<unsigned>(__builtin_ctzll(t.n)) & 1u) != 0) {
      fft_level<P>(t, dist);
      dist >>= 1;
    }
    for (; dist >= 2; dist >>= 2) {
      const std::size_t d = dist >> 1;
      for (std::size_t r = 0; r < t.n && r < t.limit; r += 4 * d) quad_group<P, false>(t, r, d);
    }
  } else {
    for (; dist != 0; dist >>= 1) fft_level<P>(t, dist);
  }
}

// Levels from narrow to wide; inputs at or past the limit are zero, and
// zeros stay zero through a group of them.
template <class P>
void ifft_impl(const TransformArgs& t) {
  std::size_t dist = 1;
  if constexpr (P::kTiledLevels) {
    unsigned left = static_cast<unsigned>(__builtin_ctzll(t.n));
    while (left > 1) {
      const unsigned levels = tiled_pass_levels(left);
      tiled_pass<P, true>(t, levels, dist);
      dist <<= levels;
      left -= levels;
    }
  } else if constexpr (P::kRadix4) {
    for (; dist * 4 <= t.n; dist <<= 2) {
      for (std::size_t r = 0; r < t.n && r < t.limit; r += 4 * dist) quad_group<P, true>(t, r, dist);
    }
  }
  for (; dist < t.n; dist <<= 1) ifft_level<P>(t, dist);
}

// An IFFT whose first pass reads its inputs from `srcs` (see Kernels).
template <class P>
void ifft_from_impl(const TransformArgs& t, const std::uint8_t* const* srcs, std::size_t src_bytes) {
  if constexpr (P::kTiledLevels) {
    unsigned left = static_cast<unsigned>(__builtin_ctzll(t.n));
    const unsigned first = tiled_pass_levels(left);
    tiled_pass<P, true>(t, first, 1, srcs, src_bytes);
    left -= first;
    std::size_t dist = std::size_t{1} << first;
    while (left > 1) {
      const unsigned levels = tiled_pass_levels(left);
      tiled_pass<P, true>(t, levels, dist);
      dist <<= levels;
      left -= levels;
    }
    for (; dist < t.n; dist <<= 1) ifft_level<P>(t, dist);
  }
}

template <class P>
void mul_impl(std::uint8_t* data, Multipliers mul, std::uint16_t log, std::size_t bytes) {
  P::mul(data, P::prepare(mul, log), bytes);
}

template <class P>
void mul_add_rows_impl(std::uint8_t* const* dsts, const std::uint16_t* logs, std::size_t count,
                       const std::uint8_t* src, Multipliers mul, std::size_t bytes) {
  // A batch of prepared multipliers stays in the first-level cache while
  // each block of src is read once for all of them.
  constexpr std::size_t kBatch = 8;
  typename P::Prepared prep[kBatch];
  for (std::size_t first = 0; first < count; first += kBatch) {
    const std::size_t batch = count - first < kBatch ? count - first : kBatch;
    for (std::size_t j = 0; j < batch; ++j) prep[j] = P::prepare(mul, logs[first + j]);
    P::mul_add_rows(dsts + first, prep, batch, src, bytes);
  }
}

// G outputs at once; logs and nonzero are indexed [g * src_count + j].
template <class P, std::size_t G>
void dot_group(std::uint8_t* const* outs, const std::uint8_t* const* srcs, std::size_t src_count,
               const std::uint16_t* logs, const std::uint8_t* nonzero, Multipliers mul, std::size_t bytes) {
  constexpr std::size_t kSrcs = 16;
  typename P::Prepared prep[kSrcs][G];
  for (std::size_t j0 = 0; j0 < src_count; j0 += kSrcs) {
    const std::size_t srcs_here = src_count - j0 < kSrcs ? src_count - j0 : kSrcs;
    for (std::size_t b = 0; b < srcs_here; ++b) {
      for (std::size_t g = 0; g < G; ++g) {
        const std::size_t k = g * src_count + j0 + b;
        prep[b][g] = nonzero[k] ? P::prepare(mul, logs[k]) : typename P::Prepared{};
      }
    }
    // Fully unrolled so that the accumulators live in registers.
    for (std::size_t o = 0; o < bytes; o += 64) {
      typename P::Block acc[G];
#pragma GCC unroll 4
      for (std::size_t g = 0; g < G; ++g) acc[g] = j0 == 0 ? P::zero_block() : P::load_block(outs[g] + o);
      for (std::size_t b = 0; b < srcs_here; ++b) {
        const auto x = P::operand(P::load_block(srcs[j0 + b] + o));
#pragma GCC unroll 4
        for (std::size_t g = 0; g < G; ++g) acc[g] = P::xor_block(acc[g], P::mul_operand(prep[b][g], x));
      }
#pragma GCC unroll 4
      for (std::size_t g = 0; g < G; ++g) P::store_block(outs[g] + o, acc[g]);
    }
  }
}

template <class P>
void dot_rows_impl(std::uint8_t* const* outs, std::size_t out_count, const std::uint8_t* const* srcs,
                   std::size_t src_count, const std::uint16_t* logs, const std::uint8_t* nonzero, Multipliers mul,
                   std::size_t bytes) {
  if constexpr (!P::kRadix4) {
    for (std::size_t t = 0; t < out_count; ++t) {
      __builtin_memset(outs[t], 0, bytes);
      for (std::size_t j = 0; j < src_count; ++j) {
        const std::size_t k = t * src_count + j;
        if (nonzero[k]) P::mul_add(outs[t], srcs[j], P::prepare(mul, logs[k]), bytes);
      }
    }
  } else {
    // Accumulators for a few outputs (as many as the registers hold) stay
    // in registers while the sources stream past; their prepared
    // multipliers sit in the first-level cache.
    constexpr std::size_t kOuts = P::kDotOutputs;
    std::size_t t0 = 0;
    for (; t0 + kOuts <= out_count; t0 += kOuts) {
      dot_group<P, kOuts>(outs + t0, srcs, src_count, logs + t0 * src_count, nonzero + t0 * src_count, mul, bytes);
    }
    for (; t0 < out_count; ++t0) {
      dot_group<P, 1>(outs + t0, srcs, src_count, logs + t0 * src_count, nonzero + t0 * src_count, mul, bytes);
    }
  }
}

template <class P>
constexpr Kernels make_kernels() {
  // Reading shards in during the first levels takes a transform of at least
  // four points, built of tiled level pairs.
  auto ifft_from = P::kTiledLevels ? &ifft_from_impl<P> : nullptr;
  return Kernels{&P::xor_into,  &mul_impl<P>,  &mul_add_rows_impl<P>, &dot_rows_impl<P>,
                 &fft_impl<P>,   &ifft_impl<P>, ifft_from, P::kUsesAffine};
}

}  // namespace
}  // namespace lumivar::core::fec::gf16
