// 16-byte PSHUFB nibble lookups; built with -mssse3.

#include <immintrin.h>

#include "core/fec/gf16/gf16_transform_impl.h"

namespace lumivar::core::fec::gf16 {
namespace {

// Multiplies 64-byte blocks of 32 words with 16-byte registers, so each block is handled as two
// groups of 16 words. prepare loads one multiplier's tables, product multiplies a group, and the
// loops and butterflies walk the two groups of each block. A group's low bytes and high bytes lie
// 32 bytes apart, which is why the inner loops pair an address with the one 32 beyond it. Apart
// from xor_into, which steps by 16, byte counts must be multiples of 64.
struct Ssse3Policy {
  struct Prepared {
    __m128i lo[4];
    __m128i hi[4];
  };

  static constexpr bool kUsesAffine = false;
  static constexpr bool kRadix4 = true;
  static constexpr bool kTiledLevels = false;
  static constexpr std::size_t kDotOutputs = 1;

  // The registers are one lane wide, so the 16-entry rows load as they are. log is not checked
  // against the size of mul.tables.
  static Prepared prepare(Multipliers mul, std::uint16_t log) {
    const MulTable& m = mul.tables[log];
    Prepared p;
    for (unsigned k = 0; k < 4; ++k) {
      p.lo[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m.lo[k]));
      p.hi[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m.hi[k]));
    }
    return p;
  }

  // The product of 16 words given as their low and high byte vectors.
  static void product(const Prepared& p, __m128i lo, __m128i hi, __m128i& out_lo, __m128i& out_hi) {
    // The mask serves two ends: it clears bits that the 64-bit shift brings in from the next byte,
    // and it keeps the top bit of every index clear, which would otherwise make the shuffle give
    // zero.
    const __m128i mask = _mm_set1_epi8(0x0F);
    const __m128i n0 = _mm_and_si128(lo, mask);
    const __m128i n1 = _mm_and_si128(_mm_srli_epi64(lo, 4), mask);
    const __m128i n2 = _mm_and_si128(hi, mask);
    const __m128i n3 = _mm_and_si128(_mm_srli_epi64(hi, 4), mask);
    // Each nibble's part of the product is looked up alone and the four are XORed; an all-zero
    // word has only zero parts and stays zero.
    out_lo = _mm_xor_si128(_mm_xor_si128(_mm_shuffle_epi8(p.lo[0], n0), _mm_shuffle_epi8(p.lo[1], n1)),
                           _mm_xor_si128(_mm_shuffle_epi8(p.lo[2], n2), _mm_shuffle_epi8(p.lo[3], n3)));
    out_hi = _mm_xor_si128(_mm_xor_si128(_mm_shuffle_epi8(p.hi[0], n0), _mm_shuffle_epi8(p.hi[1], n1)),
                           _mm_xor_si128(_mm_shuffle_epi8(p.hi[2], n2), _mm_shuffle_epi8(p.hi[3], n3)));
  }

  static __m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void store(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

  // Members follow memory order: lo0 and lo1 are bytes 0-31, hi0 and hi1 bytes 32-63. Words 0-15
  // are lo0 with hi0, words 16-31 lo1 with hi1.
  struct Block {
    __m128i lo0, lo1, hi0, hi1;
  };
  static Block load_block(const std::uint8_t* p) { return Block{load(p), load(p + 16), load(p + 32), load(p + 48)}; }
  static void store_block(std::uint8_t* p, const Block& b) {
    store(p, b.lo0);
    store(p + 16, b.lo1);
    store(p + 32, b.hi0);
    store(p + 48, b.hi1);
  }
  static Block zero_block() {
    return Block{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  }
  static Block xor_block(const Block& a, const Block& b) {
    return Block{_mm_xor_si128(a.lo0, b.lo0), _mm_xor_si128(a.lo1, b.lo1), _mm_xor_si128(a.hi0, b.hi0),
                 _mm_xor_si128(a.hi1, b.hi1)};
  }
  static Block mul_block(const Prepared& p, const Block& x) {
    Block out;
    // Pairs the registers by group, not by memory order; lo0 with lo1 would mix bytes of different
    // words.
    product(p, x.lo0, x.hi0, out.lo0, out.hi0);
    product(p, x.lo1, x.hi1, out.lo1, out.hi1);
    return out;
  }
  // A block's nibbles, split once when it meets several multipliers.
  struct Operand {
    // First index is the group of 16 words, second the nibble, lowest first.
    __m128i n[2][4];
  };
  static Operand operand(const Block& x) {
    const __m128i mask = _mm_set1_epi8(0x0F);
    const auto split = [&](__m128i lo, __m128i hi, __m128i* n) {
      n[0] = _mm_and_si128(lo, mask);
      n[1] = _mm_and_si128(_mm_srli_epi64(lo, 4), mask);
      n[2] = _mm_and_si128(hi, mask);
      n[3] = _mm_and_si128(_mm_srli_epi64(hi, 4), mask);
    };
    Operand o;
    split(x.lo0, x.hi0, o.n[0]);
    split(x.lo1, x.hi1, o.n[1]);
    return o;
  }
  static Block mul_operand(const Prepared& p, const Operand& o) {
    // Looks up one group's four nibbles in either the low-byte or the high-byte tables, giving one
    // register of output.
    const auto half = [&](const __m128i* n, const __m128i* t) {
      return _mm_xor_si128(_mm_xor_si128(_mm_shuffle_epi8(t[0], n[0]), _mm_shuffle_epi8(t[1], n[1])),
                           _mm_xor_si128(_mm_shuffle_epi8(t[2], n[2]), _mm_shuffle_epi8(t[3], n[3])));
    };
    // The order must match Block: both groups' low bytes first, then both groups' high bytes.
    return Block{half(o.n[0], p.lo), half(o.n[1], p.lo), half(o.n[0], p.hi), half(o.n[1], p.hi)};
  }

  static void xor_into(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 16) store(dst + i, _mm_xor_si128(load(dst + i), load(src + i)));
  }

  static void mul(std::uint8_t* data, const Prepared& p, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) {
      // half is 0, then 16. Word 20, for instance, falls in the second pass at position 4, with
      // its low byte at offset 20 and its high byte at 52.
      for (unsigned half = 0; half < 32; half += 16) {
        std::uint8_t* x = data + i + half;
        __m128i lo;
        __m128i hi;
        // Both inputs are loaded before the stores below, so the product can overwrite its own
        // source.
        product(p, load(x), load(x + 32), lo, hi);
        store(x, lo);
        store(x + 32, hi);
      }
    }
  }

  // Adds src * c to dst; addition in this field is XOR, so running it twice with the same
  // arguments on separate buffers restores dst.
  static void mul_add(std::uint8_t* dst, const std::uint8_t* src, const Prepared& p, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) {
      for (unsigned half = 0; half < 32; half += 16) {
        __m128i lo;
        __m128i hi;
        product(p, load(src + i + half), load(src + i + half + 32), lo, hi);
        store(dst + i + half, _mm_xor_si128(load(dst + i + half), lo));
        store(dst + i + half + 32, _mm_xor_si128(load(dst + i + half + 32), hi));
      }
    }
  }

  // Every row receives the same source block times its own multiplier. The block is split again
  // for each row, and src must not overlap a row that is followed by others.
  static void mul_add_rows(std::uint8_t* const* dsts, const Prepared* preps, std::size_t count,
                           const std::uint8_t* src, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) {
      for (std::size_t j = 0; j < count; ++j) mul_add(dsts[j] + i, src + i, preps[j], 64);
    }
  }

  static void fft_butterfly(std::uint8_t* a, std::uint8_t* b, const Prepared& p, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) {
      for (unsigned half = 0; half < 32; half += 16) {
        std::uint8_t* x = a + i + half;
        std::uint8_t* y = b + i + half;
        const __m128i y_lo = load(y);
        const __m128i y_hi = load(y + 32);
        __m128i lo;
        __m128i hi;
        product(p, y_lo, y_hi, lo, hi);
        // The new x is kept in registers because the second step XORs it, not the old x, into y.
        const __m128i x_lo = _mm_xor_si128(load(x), lo);
        const __m128i x_hi = _mm_xor_si128(load(x + 32), hi);
        store(x, x_lo);
        store(x + 32, x_hi);
        store(y, _mm_xor_si128(y_lo, x_lo));
        store(y + 32, _mm_xor_si128(y_hi, x_hi));
      }
    }
  }

  static void ifft_butterfly(std::uint8_t* a, std::uint8_t* b, const Prepared& p, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) {
      for (unsigned half = 0; half < 32; half += 16) {
        std::uint8_t* x = a + i + half;
        std::uint8_t* y = b + i + half;
        const __m128i x_lo = load(x);
        const __m128i x_hi = load(x + 32);
        // Undoes the last step of fft_butterfly first, which recovers the y that was multiplied
        // there; the product below then cancels out of x.
        const __m128i y_lo = _mm_xor_si128(load(y), x_lo);
        const __m128i y_hi = _mm_xor_si128(load(y + 32), x_hi);
        store(y, y_lo);
        store(y + 32, y_hi);
        __m128i lo;
        __m128i hi;
        product(p, y_lo, y_hi, lo, hi);
        store(x, _mm_xor_si128(x_lo, lo));
        store(x + 32, _mm_xor_si128(x_hi, hi));
      }
    }
  }
};

// A compile-time constant local to this file; ssse3_kernels hands out a reference to it, so
// callers share one object and must not free it.
constexpr Kernels kSsse3 = make_kernels<Ssse3Policy>();

}  // namespace

const Kernels& ssse3_kernels() { return kSsse3; }

}  // namespace lumivar::core::fec::gf16
