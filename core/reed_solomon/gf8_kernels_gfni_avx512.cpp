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
// and each coefficient matrix broadcast once for both. The accumulators are
// named variables so that they stay in registers.
template <std::size_t Outs>
void dot_n(const std::uint64_t* matrices, const std::uint8_t* const* ins, std::size_t in_count,
           std::uint8_t* const* outs, std::size_t len) {
  const std::uint64_t* m0 = matrices;
  const std::uint64_t* m1 = matrices + in_count;
  const std::uint64_t* m2 = matrices + 2 * in_count;
  const std::uint64_t* m3 = matrices + 3 * in_count;
  auto mat = [](const std::uint64_t* row, std::size_t j) { return _mm512_set1_epi64(static_cast<long long>(row[j])); };
  auto fma = [](__m512i acc, __m512i x, __m512i m) { return _mm512_xor_si512(acc, _mm512_gf2p8affine_epi64_epi8(x, m, 0)); };
  std::size_t i = 0;
  for (; i + 2 * kVector <= len; i += 2 * kVector) {
    __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0;
    __m512i b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    for (std::size_t j = 0; j < in_count; ++j) {
      const __m512i x = _mm512_loadu_si512(ins[j] + i);
      const __m512i y = _mm512_loadu_si512(ins[j] + i + kVector);
      const __m512i c0 = mat(m0, j);
      a0 = fma(a0, x, c0);
      b0 = fma(b0, y, c0);
      if constexpr (Outs > 1) {
        const __m512i c1 = mat(m1, j);
        a1 = fma(a1, x, c1);
        b1 = fma(b1, y, c1);
      }
      if constexpr (Outs > 2) {
        const __m512i c2 = mat(m2, j);
        a2 = fma(a2, x, c2);
        b2 = fma(b2, y, c2);
      }
      if constexpr (Outs > 3) {
        const __m512i c3 = mat(m3, j);
        a3 = fma(a3, x, c3);
        b3 = fma(b3, y, c3);
      }
    }
    _mm512_storeu_si512(outs[0] + i, a0);
    _mm512_storeu_si512(outs[0] + i + kVector, b0);
    if constexpr (Outs > 1) {
      _mm512_storeu_si512(outs[1] + i, a1);
      _mm512_storeu_si512(outs[1] + i + kVector, b1);
    }
    if constexpr (Outs > 2) {
      _mm512_storeu_si512(outs[2] + i, a2);
      _mm512_storeu_si512(outs[2] + i + kVector, b2);
    }
    if constexpr (Outs > 3) {
      _mm512_storeu_si512(outs[3] + i, a3);
      _mm512_storeu_si512(outs[3] + i + kVector, b3);
    }
  }
  for (; i < len; i += kVector) {
    const __mmask64 mask = len - i >= kVector ? ~__mmask64{0} : tail_mask(len - i);
    __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0;
    for (std::size_t j = 0; j < in_count; ++j) {
      const __m512i x = _mm512_maskz_loadu_epi8(mask, ins[j] + i);
      a0 = fma(a0, x, mat(m0, j));
      if constexpr (Outs > 1) a1 = fma(a1, x, mat(m1, j));
      if constexpr (Outs > 2) a2 = fma(a2, x, mat(m2, j));
      if constexpr (Outs > 3) a3 = fma(a3, x, mat(m3, j));
    }
    _mm512_mask_storeu_epi8(outs[0] + i, mask, a0);
    if constexpr (Outs > 1) _mm512_mask_storeu_epi8(outs[1] + i, mask, a1);
    if constexpr (Outs > 2) _mm512_mask_storeu_epi8(outs[2] + i, mask, a2);
    if constexpr (Outs > 3) _mm512_mask_storeu_epi8(outs[3] + i, mask, a3);
  }
}

void dot(const std::uint8_t* coefficients, const std::uint8_t* const* ins, std::size_t in_count,
         std::uint8_t* const* outs, std::size_t out_count, std::size_t len) {
  // At most 4 outputs of at most 256 inputs: the matrices fit the stack.
  std::uint64_t matrices[kGf8DotMaxOutputs * 256];
  for (std::size_t k = 0; k < out_count * in_count; ++k) matrices[k] = kGf8Tables.affine[coefficients[k]];
  switch (out_count) {
    case 1:
      return dot_n<1>(matrices, ins, in_count, outs, len);
    case 2:
      return dot_n<2>(matrices, ins, in_count, outs, len);
    case 3:
      return dot_n<3>(matrices, ins, in_count, outs, len);
    default:
      return dot_n<4>(matrices, ins, in_count, outs, len);
  }
}

}  // namespace

const Gf8KernelPair kGf8KernelsGfniAvx512{run<false>, run<true>, dot};

}  // namespace lumivar::core::reed_solomon
