// Compiled with -mgfni -mavx512f -mavx512bw: one 64-byte affine transform per
// vector. The tail shorter than a vector goes through a masked vector instead
// of the product table, which at shard sizes like 1200 bytes would otherwise
// cost as much as the whole vector part.
#include <immintrin.h>

#include "core/reed_solomon/gf8_kernel_family.h"
#include "core/reed_solomon/gf8_tables.h"

namespace lumivar::core::reed_solomon {
namespace {

constexpr std::size_t kVector = 64;

__mmask64 tail_mask(std::size_t n) { return (__mmask64{1} << n) - 1; }

template <bool Accumulate>
void run(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
  const __m512i matrix = _mm512_set1_epi64(static_cast<long long>(kGf8Tables.affine[c]));
  auto step = [&](std::size_t at) {
    __m512i p = _mm512_gf2p8affine_epi64_epi8(_mm512_loadu_si512(in + at), matrix, 0);
    if constexpr (Accumulate) p = _mm512_xor_si512(p, _mm512_loadu_si512(out + at));
    _mm512_storeu_si512(out + at, p);
  };
  std::size_t i = 0;
  for (; i + 4 * kVector <= len; i += 4 * kVector) {
    step(i);
    step(i + kVector);
    step(i + 2 * kVector);
    step(i + 3 * kVector);
  }
  for (; i + kVector <= len; i += kVector) step(i);
  if (i < len) {
    const __mmask64 mask = tail_mask(len - i);
    __m512i p = _mm512_gf2p8affine_epi64_epi8(_mm512_maskz_loadu_epi8(mask, in + i), matrix, 0);
    if constexpr (Accumulate) p = _mm512_xor_si512(p, _mm512_maskz_loadu_epi8(mask, out + i));
    _mm512_mask_storeu_epi8(out + i, mask, p);
  }
}

// Outs outputs over two vectors at a time: each input vector is loaded once
// for all of them, and the outputs' coefficient matrices for one input lie
// side by side (matrices[j * Outs + o]). The accumulators are arrays of
// compile-time size in fully unrolled loops, so they stay in registers
// (2 x 8 of the 32).
template <std::size_t Outs>
void dot_n(const std::uint64_t* matrices, const std::uint8_t* const* ins, std::size_t in_count,
           std::uint8_t* const* outs, std::size_t len) {
  auto mat = [](const std::uint64_t* m) { return _mm512_set1_epi64(static_cast<long long>(*m)); };
  auto fma = [](__m512i acc, __m512i x, __m512i m) { return _mm512_xor_si512(acc, _mm512_gf2p8affine_epi64_epi8(x, m, 0)); };
  std::size_t i = 0;
  for (; i + 2 * kVector <= len; i += 2 * kVector) {
    __m512i a[Outs];
    __m512i b[Outs];
#pragma GCC unroll 8
    for (std::size_t o = 0; o < Outs; ++o) a[o] = b[o] = _mm512_setzero_si512();
    for (std::size_t j = 0; j < in_count; ++j) {
      const __m512i x = _mm512_loadu_si512(ins[j] + i);
      const __m512i y = _mm512_loadu_si512(ins[j] + i + kVector);
      const std::uint64_t* m = matrices + j * Outs;
#pragma GCC unroll 8
      for (std::size_t o = 0; o < Outs; ++o) {
        const __m512i c = mat(m + o);
        a[o] = fma(a[o], x, c);
        b[o] = fma(b[o], y, c);
      }
    }
#pragma GCC unroll 8
    for (std::size_t o = 0; o < Outs; ++o) {
      _mm512_storeu_si512(outs[o] + i, a[o]);
      _mm512_storeu_si512(outs[o] + i + kVector, b[o]);
    }
  }
  for (; i < len; i += kVector) {
    const __mmask64 mask = len - i >= kVector ? ~__mmask64{0} : tail_mask(len - i);
    __m512i a[Outs];
#pragma GCC unroll 8
    for (std::size_t o = 0; o < Outs; ++o) a[o] = _mm512_setzero_si512();
    for (std::size_t j = 0; j < in_count; ++j) {
      const __m512i x = _mm512_maskz_loadu_epi8(mask, ins[j] + i);
      const std::uint64_t* m = matrices + j * Outs;
#pragma GCC unroll 8
      for (std::size_t o = 0; o < Outs; ++o) a[o] = fma(a[o], x, mat(m + o));
    }
#pragma GCC unroll 8
    for (std::size_t o = 0; o < Outs; ++o) _mm512_mask_storeu_epi8(outs[o] + i, mask, a[o]);
  }
}

template <std::size_t Outs>
void dot_of(const std::uint8_t* coefficients, const std::uint8_t* const* ins, std::size_t in_count,
            std::uint8_t* const* outs, std::size_t len) {
  // At most kGf8DotMaxOutputs outputs of at most 256 inputs: the matrices
  // fit the stack.
  std::uint64_t matrices[kGf8DotMaxOutputs * 256];
  for (std::size_t o = 0; o < Outs; ++o) {
    for (std::size_t j = 0; j < in_count; ++j) matrices[j * Outs + o] = kGf8Tables.affine[coefficients[o * in_count + j]];
  }
  dot_n<Outs>(matrices, ins, in_count, outs, len);
}

[[maybe_unused]] void dot(const std::uint8_t* coefficients, const std::uint8_t* const* ins, std::size_t in_count,
                          std::uint8_t* const* outs, std::size_t out_count, std::size_t len) {
  static_assert(kGf8DotMaxOutputs == 8);
  switch (out_count) {
    case 1: return dot_of<1>(coefficients, ins, in_count, outs, len);
    case 2: return dot_of<2>(coefficients, ins, in_count, outs, len);
    case 3: return dot_of<3>(coefficients, ins, in_count, outs, len);
    case 4: return dot_of<4>(coefficients, ins, in_count, outs, len);
    case 5: return dot_of<5>(coefficients, ins, in_count, outs, len);
    case 6: return dot_of<6>(coefficients, ins, in_count, outs, len);
    case 7: return dot_of<7>(coefficients, ins, in_count, outs, len);
    default: return dot_of<8>(coefficients, ins, in_count, outs, len);
  }
}

}  // namespace

// clang 19 at -O2 builds a dot() that writes wrong bytes for short slices
// (the slice-by-slice kernels are right, GCC's dot() is right, and the
// kernel tests hold each build to the scalar kernels): a clang build codes
// slice by slice.
#if defined(__clang__)
const Gf8KernelPair kGf8KernelsGfniAvx512{run<false>, run<true>, nullptr};
#else
const Gf8KernelPair kGf8KernelsGfniAvx512{run<false>, run<true>, dot};
#endif

}  // namespace lumivar::core::reed_solomon
