// Compiled with -mgfni -mavx512f -mavx512bw: one 64-byte affine transform per
// vector. The tail shorter than a vector goes through a masked vector instead
// of the product table, which at shard sizes like 1200 bytes would otherwise
// cost as much as the whole vector part.
#include <immintrin.h>

#include "core/reed_solomon/gf8_kernel_family.h"
#include "core/reed_solomon/gf8_tables.h"

namespace lumivar::core::reed_solomon {
namespace {

template <bool Accumulate>
void run(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
  const __m512i matrix = _mm512_set1_epi64(static_cast<long long>(kGf8Tables.affine[c]));
  auto step = [&](std::size_t at) {
    __m512i p = _mm512_gf2p8affine_epi64_epi8(_mm512_loadu_si512(in + at), matrix, 0);
    if constexpr (Accumulate) p = _mm512_xor_si512(p, _mm512_loadu_si512(out + at));
    _mm512_storeu_si512(out + at, p);
  };
  std::size_t i = 0;
  for (; i + 256 <= len; i += 256) {
    step(i);
    step(i + 64);
    step(i + 128);
    step(i + 192);
  }
  for (; i + 64 <= len; i += 64) step(i);
  if (i < len) {
    const __mmask64 mask = (__mmask64{1} << (len - i)) - 1;
    __m512i p = _mm512_gf2p8affine_epi64_epi8(_mm512_maskz_loadu_epi8(mask, in + i), matrix, 0);
    if constexpr (Accumulate) p = _mm512_xor_si512(p, _mm512_maskz_loadu_epi8(mask, out + i));
    _mm512_mask_storeu_epi8(out + i, mask, p);
  }
}

}  // namespace

const Gf8KernelPair kGf8KernelsGfniAvx512{run<false>, run<true>};

}  // namespace lumivar::core::reed_solomon
