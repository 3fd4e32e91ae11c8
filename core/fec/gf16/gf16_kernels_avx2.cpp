// 32-byte PSHUFB nibble lookups (tables broadcast to both lanes); built with -mavx2.
// Sixteen YMM registers hold one twiddle's eight tables and a butterfly's
// working set, not the three twiddles of a fused two-level step: the
// transforms run their levels in pairs tile by tile instead (kTiledLevels),
// one twiddle at a time.

#include <immintrin.h>

#include "core/fec/gf16/gf16_transform_impl.h"

namespace lumivar::core::fec::gf16 {
namespace {

// Multiplies 16-bit words held in 64-byte blocks, 32 low bytes followed by the 32 matching high
// bytes, and builds the transform butterflies on that product. prepare turns one multiplier's
// nibble tables into registers, and the loops then pass each block through product or
// fold_product. There is no state between calls; make_kernels gathers the static members into the
// Kernels object that avx2_kernels returns. The loops have no tail: byte counts are taken in whole
// steps of 64, or 32 in xor_from, so a ragged count would run past the end of the buffers.
struct Avx2Policy {
  struct Prepared {
    __m256i lo[4];
    __m256i hi[4];
  };

  // Matches prepare, which reads mul.tables and leaves mul.affine alone, so the affine pointer may
  // be null here.
  static constexpr bool kUsesAffine = false;
  static constexpr bool kRadix4 = true;
  static constexpr bool kTiledLevels = true;
  static constexpr std::size_t kDotOutputs = 3;

  // Uses log as a direct index with no range check; mul.tables must be set and must cover it.
  static Prepared prepare(Multipliers mul, std::uint16_t log) {
    const MulTable& m = mul.tables[log];
    Prepared p;
    for (unsigned k = 0; k < 4; ++k) {
      // The byte shuffle looks up within each 128-bit lane on its own, so both lanes need their
      // own copy of the 16 entries.
      p.lo[k] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m.lo[k])));
      p.hi[k] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m.hi[k])));
    }
    return p;
  }

  // The product of the 32 words of one block, given as its two halves.
  static void product(const Prepared& p, __m256i lo, __m256i hi, __m256i& out_lo, __m256i& out_hi) {
    // The 64-bit shift drags bits of the neighbouring byte into the top of each byte. The mask
    // drops them and keeps every index in 0..15; an index with its top bit set would make the
    // shuffle return zero.
    const __m256i mask = _mm256_set1_epi8(0x0F);
    const __m256i n0 = _mm256_and_si256(lo, mask);
    const __m256i n1 = _mm256_and_si256(_mm256_srli_epi64(lo, 4), mask);
    const __m256i n2 = _mm256_and_si256(hi, mask);
    const __m256i n3 = _mm256_and_si256(_mm256_srli_epi64(hi, 4), mask);
    // For the word 0xABCD the nibbles are n0 = 0xD, n1 = 0xC, n2 = 0xB and n3 = 0xA, so its low
    // product byte is lo[0][0xD] ^ lo[1][0xC] ^ lo[2][0xB] ^ lo[3][0xA]. The high byte takes the
    // same indices into hi.
    out_lo = _mm256_xor_si256(
        _mm256_xor_si256(_mm256_shuffle_epi8(p.lo[0], n0), _mm256_shuffle_epi8(p.lo[1], n1)),
        _mm256_xor_si256(_mm256_shuffle_epi8(p.lo[2], n2), _mm256_shuffle_epi8(p.lo[3], n3)));
    out_hi = _mm256_xor_si256(
        _mm256_xor_si256(_mm256_shuffle_epi8(p.hi[0], n0), _mm256_shuffle_epi8(p.hi[1], n1)),
        _mm256_xor_si256(_mm256_shuffle_epi8(p.hi[2], n2), _mm256_shuffle_epi8(p.hi[3], n3)));
  }

  // Unaligned loads and stores, so the buffers need no 32-byte alignment.
  static __m256i load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(std::uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

  // lo holds bytes 0-31 of the block and hi bytes 32-63; byte e of each together make word e.
  struct Block {
    __m256i lo, hi;
  };
  static Block load_block(const std::uint8_t* p) { return Block{load(p), load(p + 32)}; }
  static void store_block(std::uint8_t* p, const Block& b) {
    store(p, b.lo);
    store(p + 32, b.hi);
  }
  static Block zero_block() { return Block{_mm256_setzero_si256(), _mm256_setzero_si256()}; }
  static Block xor_block(const Block& a, const Block& b) {
    return Block{_mm256_xor_si256(a.lo, b.lo), _mm256_xor_si256(a.hi, b.hi)};
  }
  static Block mul_block(const Prepared& p, const Block& x) {
    Block out;
    product(p, x.lo, x.hi, out.lo, out.hi);
    return out;
  }
  // A block's nibbles, split once when it meets several multipliers.
  struct Operand {
    __m256i n0, n1, n2, n3;
  };
  static Operand operand(const Block& x) {
    const __m256i mask = _mm256_set1_epi8(0x0F);
    return Operand{_mm256_and_si256(x.lo, mask), _mm256_and_si256(_mm256_srli_epi64(x.lo, 4), mask),
                   _mm256_and_si256(x.hi, mask), _mm256_and_si256(_mm256_srli_epi64(x.hi, 4), mask)};
  }
  // Gives the same result as mul_block on the block that operand split, but saves the masks and
  // shifts for each further multiplier.
  static Block mul_operand(const Prepared& p, const Operand& o) {
    return Block{_mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(p.lo[0], o.n0), _mm256_shuffle_epi8(p.lo[1], o.n1)),
                                  _mm256_xor_si256(_mm256_shuffle_epi8(p.lo[2], o.n2), _mm256_shuffle_epi8(p.lo[3], o.n3))),
                 _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(p.hi[0], o.n0), _mm256_shuffle_epi8(p.hi[1], o.n1)),
                                  _mm256_xor_si256(_mm256_shuffle_epi8(p.hi[2], o.n2), _mm256_shuffle_epi8(p.hi[3], o.n3)))};
  }

  static void xor_into(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) {
      store(dst + i, _mm256_xor_si256(load(dst + i), load(src + i)));
      store(dst + i + 32, _mm256_xor_si256(load(dst + i + 32), load(src + i + 32)));
    }
  }

  // Works in place. Both halves are loaded before either is stored, because each output half
  // depends on both input halves.
  static void mul(std::uint8_t* data, const Prepared& p, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) {
      __m256i lo;
      __m256i hi;
      product(p, load(data + i), load(data + i + 32), lo, hi);
      store(data + i, lo);
      store(data + i + 32, hi);
    }
  }

  static void mul_add(std::uint8_t* dst, const std::uint8_t* src, const Prepared& p, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) {
      __m256i lo;
      __m256i hi;
      product(p, load(src + i), load(src + i + 32), lo, hi);
      store(dst + i, _mm256_xor_si256(load(dst + i), lo));
      store(dst + i + 32, _mm256_xor_si256(load(dst + i + 32), hi));
    }
  }

  // Takes one source block through all rows before moving on, which keeps that block in cache.
  // mul_add loads the source again for each row, so a row that overlapped src would change what
  // later rows read.
  static void mul_add_rows(std::uint8_t* const* dsts, const Prepared* preps, std::size_t count,
                           const std::uint8_t* src, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) {
      for (std::size_t j = 0; j < count; ++j) mul_add(dsts[j] + i, src + i, preps[j], 64);
    }
  }

  // x ^= y * c for one block, the eight look-ups folded straight into x so
  // that only one nibble and the two halves of x are live beside the
  // twiddle's eight tables: the butterflies below then run with every
  // table in a register and nothing spilled.
  static void fold_product(const Prepared& p, __m256i y_lo, __m256i y_hi, __m256i& x_lo, __m256i& x_hi) {
    const __m256i mask = _mm256_set1_epi8(0x0F);
    // n is reused for the four nibbles in turn. XOR does not depend on order, so the sum equals
    // that of product followed by an XOR into x.
    __m256i n = _mm256_and_si256(y_lo, mask);
    x_lo = _mm256_xor_si256(x_lo, _mm256_shuffle_epi8(p.lo[0], n));
    x_hi = _mm256_xor_si256(x_hi, _mm256_shuffle_epi8(p.hi[0], n));
    n = _mm256_and_si256(_mm256_srli_epi64(y_lo, 4), mask);
    x_lo = _mm256_xor_si256(x_lo, _mm256_shuffle_epi8(p.lo[1], n));
    x_hi = _mm256_xor_si256(x_hi, _mm256_shuffle_epi8(p.hi[1], n));
    n = _mm256_and_si256(y_hi, mask);
    x_lo = _mm256_xor_si256(x_lo, _mm256_shuffle_epi8(p.lo[2], n));
    x_hi = _mm256_xor_si256(x_hi, _mm256_shuffle_epi8(p.hi[2], n));
    n = _mm256_and_si256(_mm256_srli_epi64(y_hi, 4), mask);
    x_lo = _mm256_xor_si256(x_lo, _mm256_shuffle_epi8(p.lo[3], n));
    x_hi = _mm256_xor_si256(x_hi, _mm256_shuffle_epi8(p.hi[3], n));
  }

  // Computes a ^= b * c, then b ^= the new a. With a = 0x1234, b = 0x00FF and b * c = 0x0F0F, a
  // becomes 0x1D3B and b becomes 0x1DC4.
  static void fft_butterfly(std::uint8_t* a, std::uint8_t* b, const Prepared& p, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) {
      const __m256i y_lo = load(b + i);
      const __m256i y_hi = load(b + i + 32);
      __m256i x_lo = load(a + i);
      __m256i x_hi = load(a + i + 32);
      fold_product(p, y_lo, y_hi, x_lo, x_hi);
      store(a + i, x_lo);
      store(a + i + 32, x_hi);
      store(b + i, _mm256_xor_si256(y_lo, x_lo));
      store(b + i + 32, _mm256_xor_si256(y_hi, x_hi));
    }
  }

  // The inverse butterfly with separate sources, which saves a copy pass before the first level.
  // All four loads of a block come before its stores, so a may equal a_src and b may equal b_src.
  static void ifft_butterfly_from(std::uint8_t* a, std::uint8_t* b, const std::uint8_t* a_src,
                                  const std::uint8_t* b_src, const Prepared& p, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) {
      __m256i x_lo = load(a_src + i);
      __m256i x_hi = load(a_src + i + 32);
      const __m256i y_lo = _mm256_xor_si256(load(b_src + i), x_lo);
      const __m256i y_hi = _mm256_xor_si256(load(b_src + i + 32), x_hi);
      store(b + i, y_lo);
      store(b + i + 32, y_hi);
      fold_product(p, y_lo, y_hi, x_lo, x_hi);
      store(a + i, x_lo);
      store(a + i + 32, x_hi);
    }
  }

  // What ifft_butterfly_from gives when the product is zero: a becomes a copy of a_src and b
  // becomes a_src ^ b_src. No word has to be put together from its two bytes, so single 32-byte
  // steps are enough.
  static void xor_from(std::uint8_t* a, std::uint8_t* b, const std::uint8_t* a_src, const std::uint8_t* b_src,
                       std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 32) {
      const __m256i x = load(a_src + i);
      store(b + i, _mm256_xor_si256(load(b_src + i), x));
      store(a + i, x);
    }
  }

  // Undoes fft_butterfly for the same multiplier by taking its steps in reverse: b ^= a first,
  // then a ^= b * c. From 0x1D3B and 0x1DC4, b returns to 0x00FF, its product is again 0x0F0F, and
  // a returns to 0x1234.
  static void ifft_butterfly(std::uint8_t* a, std::uint8_t* b, const Prepared& p, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) {
      __m256i x_lo = load(a + i);
      __m256i x_hi = load(a + i + 32);
      const __m256i y_lo = _mm256_xor_si256(load(b + i), x_lo);
      const __m256i y_hi = _mm256_xor_si256(load(b + i + 32), x_hi);
      store(b + i, y_lo);
      store(b + i + 32, y_hi);
      // Must take the updated y, since that is the value the forward step multiplied.
      fold_product(p, y_lo, y_hi, x_lo, x_hi);
      store(a + i, x_lo);
      store(a + i + 32, x_hi);
    }
  }
};

// Being constexpr, the object is built at compile time, so avx2_kernels can be called even during
// static initialisation elsewhere.
constexpr Kernels kAvx2 = make_kernels<Avx2Policy>();

}  // namespace

const Kernels& avx2_kernels() { return kAvx2; }

}  // namespace lumivar::core::fec::gf16
