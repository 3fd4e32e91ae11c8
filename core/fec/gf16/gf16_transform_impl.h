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

// Policy P provides: struct Prepared; prepare(MulTable) -> Prepared;
// xor_into(dst, src, bytes); mul(data, Prepared, bytes);
// fft_butterfly(a, b, Prepared, bytes): a ^= b*c, then b ^= a;
// ifft_butterfly(a, b, Prepared, bytes): b ^= a, then a ^= b*c.
template <class P>
void fft_impl(const TransformArgs& t) {
  const std::size_t sb = t.shard_bytes;
  for (std::size_t dist = t.n >> 1; dist != 0; dist >>= 1) {
    for (std::size_t r = 0; r < t.n && r < t.limit; r += 2 * dist) {
      const std::uint16_t log = t.skew[r + dist + t.shift - 1];
      std::uint8_t* a = t.base + r * sb;
      std::uint8_t* b = a + dist * sb;
      // The shards of one group are contiguous and share the twiddle, so the
      // whole group is one butterfly over dist shards' bytes.
      if (log == kZeroTwiddle) {
        P::xor_into(b, a, dist * sb);
      } else {
        const auto prep = P::prepare(t.mul_tables[log]);
        P::fft_butterfly(a, b, prep, dist * sb);
      }
    }
  }
}

template <class P>
void ifft_impl(const TransformArgs& t) {
  const std::size_t sb = t.shard_bytes;
  for (std::size_t dist = 1; dist < t.n; dist <<= 1) {
    for (std::size_t r = 0; r < t.n && r < t.limit; r += 2 * dist) {
      const std::uint16_t log = t.skew[r + dist + t.shift - 1];
      std::uint8_t* a = t.base + r * sb;
      std::uint8_t* b = a + dist * sb;
      if (log == kZeroTwiddle) {
        P::xor_into(b, a, dist * sb);
      } else {
        const auto prep = P::prepare(t.mul_tables[log]);
        P::ifft_butterfly(a, b, prep, dist * sb);
      }
    }
  }
}

template <class P>
void mul_impl(std::uint8_t* data, const MulTable& table, std::size_t bytes) {
  P::mul(data, P::prepare(table), bytes);
}

template <class P>
constexpr Kernels make_kernels() {
  return Kernels{&P::xor_into, &mul_impl<P>, &fft_impl<P>, &ifft_impl<P>};
}

}  // namespace
}  // namespace lumivar::core::fec::gf16
