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

// Policy P provides: struct Prepared; prepare(Multipliers, log) -> Prepared;
// kUsesAffine;
// xor_into(dst, src, bytes); mul(data, Prepared, bytes);
// mul_add(dst, src, Prepared, bytes): dst ^= src*c;
// mul_add_rows(dsts, Prepared*, count, src, bytes): the same for several dsts;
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
        const auto prep = P::prepare(t.mul, log);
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
        const auto prep = P::prepare(t.mul, log);
        P::ifft_butterfly(a, b, prep, dist * sb);
      }
    }
  }
}

template <class P>
void mul_impl(std::uint8_t* data, Multipliers mul, std::uint16_t log, std::size_t bytes) {
  P::mul(data, P::prepare(mul, log), bytes);
}

template <class P>
void mul_add_impl(std::uint8_t* dst, const std::uint8_t* src, Multipliers mul, std::uint16_t log, std::size_t bytes) {
  P::mul_add(dst, src, P::prepare(mul, log), bytes);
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

template <class P>
constexpr Kernels make_kernels() {
  return Kernels{&P::xor_into, &mul_impl<P>,  &mul_add_impl<P>, &mul_add_rows_impl<P>,
                 &fft_impl<P>,  &ifft_impl<P>, P::kUsesAffine};
}

}  // namespace
}  // namespace lumivar::core::fec::gf16
