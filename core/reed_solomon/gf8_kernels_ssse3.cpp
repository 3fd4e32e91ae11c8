// Compiled with -mssse3: 16-byte nibble look-ups.
#include <immintrin.h>

#include "core/reed_solomon/gf8_kernel_family.h"
#include "core/reed_solomon/gf8_tables.h"

namespace lumivar::core::reed_solomon {
namespace {

// Splits each byte into two 4-bit indices, since the shuffle can look up only 16 entries, and XORs
// the two partial products. For c = 1 and x = 0x35 these are 0x05 and 0x30, giving 0x35 back.
template <bool Accumulate>
void run(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
  // Rows are 16 bytes long in a 64-byte aligned table, which the aligned load requires; in and out
  // carry no such promise and use unaligned access.
  const __m128i low = _mm_load_si128(reinterpret_cast<const __m128i*>(kGf8Tables.low[c]));
  const __m128i high = _mm_load_si128(reinterpret_cast<const __m128i*>(kGf8Tables.high[c]));
  const __m128i nibble = _mm_set1_epi8(0x0F);
  std::size_t i = 0;
  for (; i + 16 <= len; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i lo = _mm_shuffle_epi8(low, _mm_and_si128(x, nibble));
    // Without the mask, bits shifted in from the next byte would spoil the index, and a set top
    // bit would make the shuffle return zero.
    const __m128i hi = _mm_shuffle_epi8(high, _mm_and_si128(_mm_srli_epi64(x, 4), nibble));
    __m128i product = _mm_xor_si128(lo, hi);
    auto* dst = reinterpret_cast<__m128i*>(out + i);
    if constexpr (Accumulate) product = _mm_xor_si128(product, _mm_loadu_si128(dst));
    _mm_storeu_si128(dst, product);
  }
  // The bytes short of a whole vector go through the product table.
  if (i < len) (Accumulate ? kGf8KernelsScalar.mul_xor : kGf8KernelsScalar.mul)(c, in + i, out + i, len - i);
}

}  // namespace

const Gf8KernelPair kGf8KernelsSsse3{run<false>, run<true>};

}  // namespace lumivar::core::reed_solomon
