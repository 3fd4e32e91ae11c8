// Compiled with -mgfni: one 16-byte affine transform per vector.
#include <immintrin.h>

#include "core/reed_solomon/gf8_kernel_family.h"
#include "core/reed_solomon/gf8_tables.h"

namespace lumivar::core::reed_solomon {
namespace {

// Multiplication by a fixed c is linear over the bits of a byte, so an 8 x 8 bit matrix expresses
// it and one instruction applies it to 16 bytes. The constant operand of 0 adds nothing to the
// product.
template <bool Accumulate>
void run(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
  // Each 64-bit half of the vector is transformed by the matrix in the same half, so both halves
  // get a copy.
  const __m128i matrix = _mm_set1_epi64x(static_cast<long long>(kGf8Tables.affine[c]));
  std::size_t i = 0;
  for (; i + 32 <= len; i += 32) {
    auto* dst = reinterpret_cast<__m128i*>(out + i);
    __m128i p0 = _mm_gf2p8affine_epi64_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), matrix, 0);
    __m128i p1 =
        _mm_gf2p8affine_epi64_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 16)), matrix, 0);
    if constexpr (Accumulate) {
      p0 = _mm_xor_si128(p0, _mm_loadu_si128(dst));
      p1 = _mm_xor_si128(p1, _mm_loadu_si128(dst + 1));
    }
    _mm_storeu_si128(dst, p0);
    _mm_storeu_si128(dst + 1, p1);
  }
  // Runs at most once, after the 32-byte passes: 50 bytes split into 32 here above, 16 in this
  // step and 2 for the scalar routine.
  for (; i + 16 <= len; i += 16) {
    auto* dst = reinterpret_cast<__m128i*>(out + i);
    __m128i p = _mm_gf2p8affine_epi64_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), matrix, 0);
    if constexpr (Accumulate) p = _mm_xor_si128(p, _mm_loadu_si128(dst));
    _mm_storeu_si128(dst, p);
  }
  // The bytes short of a whole vector go through the product table.
  if (i < len) (Accumulate ? kGf8KernelsScalar.mul_xor : kGf8KernelsScalar.mul)(c, in + i, out + i, len - i);
}

}  // namespace

const Gf8KernelPair kGf8KernelsGfni{run<false>, run<true>};

}  // namespace lumivar::core::reed_solomon
