// Compiled with -mavx2: 32-byte nibble look-ups, each coefficient row loaded
// into both 128-bit halves.
#include <immintrin.h>

#include "core/reed_solomon/gf8_kernel_family.h"
#include "core/reed_solomon/gf8_tables.h"

namespace lumivar::core::reed_solomon {
namespace {

// Multiplication by c distributes over XOR, so a product is the XOR of two look-ups, one per half
// of the byte: for x = 0xA7 it is low[c][7] ^ high[c][10]. Accumulate folds the old output in
// before the store.
template <bool Accumulate>
void run(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
  // The aligned load relies on 16-byte rows inside a 64-byte aligned table. Both halves need the
  // row because the byte shuffle looks up within its own 128-bit half.
  const __m256i low = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kGf8Tables.low[c])));
  const __m256i high =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kGf8Tables.high[c])));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  auto product_of = [&](__m256i x) {
    const __m256i lo = _mm256_shuffle_epi8(low, _mm256_and_si256(x, nibble));
    // The shift works on 64-bit lanes and drags in bits of the neighbouring byte; the mask drops
    // them and keeps each index within 0 to 15.
    const __m256i hi = _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi64(x, 4), nibble));
    return _mm256_xor_si256(lo, hi);
  };
  std::size_t i = 0;
  for (; i + 64 <= len; i += 64) {
    auto* dst = reinterpret_cast<__m256i*>(out + i);
    // Both products are computed before either store, so coding in place reads unmodified input.
    __m256i p0 = product_of(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)));
    __m256i p1 = product_of(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i + 32)));
    if constexpr (Accumulate) {
      p0 = _mm256_xor_si256(p0, _mm256_loadu_si256(dst));
      p1 = _mm256_xor_si256(p1, _mm256_loadu_si256(dst + 1));
    }
    _mm256_storeu_si256(dst, p0);
    _mm256_storeu_si256(dst + 1, p1);
  }
  for (; i + 32 <= len; i += 32) {
    auto* dst = reinterpret_cast<__m256i*>(out + i);
    __m256i p = product_of(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)));
    if constexpr (Accumulate) p = _mm256_xor_si256(p, _mm256_loadu_si256(dst));
    _mm256_storeu_si256(dst, p);
  }
  // The bytes short of a whole vector go through the product table.
  if (i < len) (Accumulate ? kGf8KernelsScalar.mul_xor : kGf8KernelsScalar.mul)(c, in + i, out + i, len - i);
}

}  // namespace

const Gf8KernelPair kGf8KernelsAvx2{run<false>, run<true>};

}  // namespace lumivar::core::reed_solomon
