// Compiled with -mgfni -mavx2: one 32-byte affine transform per vector.
#include <immintrin.h>

#include "core/reed_solomon/gf8_kernel_family.h"
#include "core/reed_solomon/gf8_tables.h"

namespace lumivar::core::reed_solomon {
namespace {

template <bool Accumulate>
void run(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
  const __m256i matrix = _mm256_set1_epi64x(static_cast<long long>(kGf8Tables.affine[c]));
  auto step = [&](std::size_t at) {
    auto* dst = reinterpret_cast<__m256i*>(out + at);
    __m256i p =
        _mm256_gf2p8affine_epi64_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + at)), matrix, 0);
    if constexpr (Accumulate) p = _mm256_xor_si256(p, _mm256_loadu_si256(dst));
    _mm256_storeu_si256(dst, p);
  };
  std::size_t i = 0;
  for (; i + 128 <= len; i += 128) {
    step(i);
    step(i + 32);
    step(i + 64);
    step(i + 96);
  }
  for (; i + 32 <= len; i += 32) step(i);
  // The bytes short of a whole vector go through the product table.
  if (i < len) (Accumulate ? kGf8KernelsScalar.mul_xor : kGf8KernelsScalar.mul)(c, in + i, out + i, len - i);
}

}  // namespace

const Gf8KernelPair kGf8KernelsGfniAvx2{run<false>, run<true>};

}  // namespace lumivar::core::reed_solomon
