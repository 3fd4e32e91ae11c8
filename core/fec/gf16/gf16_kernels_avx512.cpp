// One 64-byte block per register: the low-byte half and the high-byte half
// sit in the two 256-bit halves, so each lookup serves both output halves
// with lane-specific tables and a block needs 4 shuffles instead of 8.
// Built with -mavx512f -mavx512bw.

#include <immintrin.h>

#include "core/fec/gf16/gf16_transform_impl.h"

namespace lumivar::core::fec::gf16 {
namespace {

// Multiplies a 64-byte block of 32 words in a single register and runs the row updates and
// butterflies on top of that. prepare arranges the tables so that one shuffle yields part of the
// low output bytes in the lower half and part of the high output bytes in the upper half; product
// XORs four such parts. mul_add_rows and the Operand pair split a block once and reuse the indices
// for several multipliers. Byte counts must be multiples of 64, as the loops handle whole blocks
// with no tail.
struct Avx512Policy {
  // t[0] is indexed by the low nibbles of the block itself, t[1] by its high
  // nibbles, t[2] and t[3] likewise by the block with its halves swapped.
  struct Prepared {
    __m512i t[4];
  };

  // Puts the first table in both lanes of the lower 256 bits and the second in both lanes of the
  // upper 256, since the byte shuffle works lane by lane.
  static __m512i pair(const std::uint8_t* low_half_table, const std::uint8_t* high_half_table) {
    const __m256i a = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low_half_table)));
    const __m256i b = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(high_half_table)));
    // The cast leaves the upper half undefined; the insert then fills it, so no undefined bits
    // remain.
    return _mm512_inserti64x4(_mm512_castsi256_si512(a), b, 1);
  }

  static constexpr bool kUsesAffine = false;
  static constexpr bool kRadix4 = true;
  static constexpr bool kTiledLevels = false;
  static constexpr std::size_t kDotOutputs = 4;

  static Prepared prepare(Multipliers mul, std::uint16_t log) {
    const MulTable& m = mul.tables[log];
    // Low output half: nibbles 0,1 come from the block, 2,3 from the swapped
    // block. High output half: nibbles 2,3 from the block, 0,1 from the swap.
    return Prepared{{pair(m.lo[0], m.hi[2]), pair(m.lo[1], m.hi[3]), pair(m.lo[2], m.hi[0]),
                     pair(m.lo[3], m.hi[1])}};
  }

  static __m512i product(const Prepared& p, __m512i x) {
    const __m512i mask = _mm512_set1_epi8(0x0F);
    // 0x4E selects lanes 2, 3, 0, 1, which exchanges the two 256-bit halves and brings each word's
    // other byte into place.
    const __m512i s = _mm512_shuffle_i64x2(x, x, 0x4E);
    const __m512i a = _mm512_shuffle_epi8(p.t[0], _mm512_and_si512(x, mask));
    // The mask after the shift removes bits that crossed over from the neighbouring byte.
    const __m512i b = _mm512_shuffle_epi8(p.t[1], _mm512_and_si512(_mm512_srli_epi64(x, 4), mask));
    const __m512i c = _mm512_shuffle_epi8(p.t[2], _mm512_and_si512(s, mask));
    const __m512i d = _mm512_shuffle_epi8(p.t[3], _mm512_and_si512(_mm512_srli_epi64(s, 4), mask));
    // 0x96 is the truth table of a three-way XOR: its bits 1, 2, 4 and 7 are set, the cases with
    // an odd number of ones.
    return _mm512_xor_si512(_mm512_ternarylogic_epi64(a, b, c, 0x96), d);
  }

  static __m512i load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
  static void store(std::uint8_t* p, __m512i v) { _mm512_storeu_si512(p, v); }

  using Block = __m512i;
  static Block load_block(const std::uint8_t* p) { return load(p); }
  static void store_block(std::uint8_t* p, Block b) { store(p, b); }
  static Block zero_block() { return _mm512_setzero_si512(); }
  static Block xor_block(Block a, Block b) { return _mm512_xor_si512(a, b); }
  static Block mul_block(const Prepared& p, Block x) { return product(p, x); }
  // A block's table indices, split once when it meets several multipliers.
  struct Operand {
    __m512i a, b, c, d;
  };
  static Operand operand(Block x) {
    const __m512i mask = _mm512_set1_epi8(0x0F);
    const __m512i s = _mm512_shuffle_i64x2(x, x, 0x4E);
    return Operand{_mm512_and_si512(x, mask), _mm512_and_si512(_mm512_srli_epi64(x, 4), mask),
                   _mm512_and_si512(s, mask), _mm512_and_si512(_mm512_srli_epi64(s, 4), mask)};
  }
  // Equals product on the block that operand split; the order of the lookups must stay in step
  // with Prepared.
  static Block mul_operand(const Prepared& p, const Operand& o) {
    return _mm512_xor_si512(_mm512_ternarylogic_epi64(_mm512_shuffle_epi8(p.t[0], o.a), _mm512_shuffle_epi8(p.t[1], o.b),
                                                      _mm512_shuffle_epi8(p.t[2], o.c), 0x96),
                            _mm512_shuffle_epi8(p.t[3], o.d));
  }

  static void xor_into(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) store(dst + i, _mm512_xor_si512(load(dst + i), load(src + i)));
  }

  static void mul(std::uint8_t* data, const Prepared& p, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) store(data + i, product(p, load(data + i)));
  }

  static void mul_add(std::uint8_t* dst, const std::uint8_t* src, const Prepared& p, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) store(dst + i, _mm512_xor_si512(load(dst + i), product(p, load(src + i))));
  }

  // Each source block is loaded and split once, before the row loop, so a further row costs four
  // shuffles, two three-way XORs, a load and a store. A count of zero writes nothing.
  static void mul_add_rows(std::uint8_t* const* dsts, const Prepared* preps, std::size_t count,
                           const std::uint8_t* src, std::size_t bytes) {
    const __m512i mask = _mm512_set1_epi8(0x0F);
    for (std::size_t i = 0; i < bytes; i += 64) {
      const __m512i x = load(src + i);
      const __m512i s = _mm512_shuffle_i64x2(x, x, 0x4E);
      const __m512i a = _mm512_and_si512(x, mask);
      const __m512i b = _mm512_and_si512(_mm512_srli_epi64(x, 4), mask);
      const __m512i c = _mm512_and_si512(s, mask);
      const __m512i d = _mm512_and_si512(_mm512_srli_epi64(s, 4), mask);
      for (std::size_t j = 0; j < count; ++j) {
        const Prepared& p = preps[j];
        const __m512i prod = _mm512_ternarylogic_epi64(_mm512_shuffle_epi8(p.t[0], a), _mm512_shuffle_epi8(p.t[1], b),
                                                       _mm512_shuffle_epi8(p.t[2], c), 0x96);
        // Folds the old row, the first three lookups and the fourth together in one instruction.
        store(dsts[j] + i, _mm512_ternarylogic_epi64(load(dsts[j] + i), prod, _mm512_shuffle_epi8(p.t[3], d), 0x96));
      }
    }
  }

  // Computes a ^= b * c, then b ^= the new a; y keeps the old b for the second step.
  static void fft_butterfly(std::uint8_t* a, std::uint8_t* b, const Prepared& p, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) {
      const __m512i y = load(b + i);
      const __m512i x = _mm512_xor_si512(load(a + i), product(p, y));
      store(a + i, x);
      store(b + i, _mm512_xor_si512(y, x));
    }
  }

  // The inverse of fft_butterfly: b is restored first because the product must be taken from the
  // restored b.
  static void ifft_butterfly(std::uint8_t* a, std::uint8_t* b, const Prepared& p, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) {
      const __m512i x = load(a + i);
      const __m512i y = _mm512_xor_si512(load(b + i), x);
      store(b + i, y);
      store(a + i, _mm512_xor_si512(x, product(p, y)));
    }
  }
};

constexpr Kernels kAvx512 = make_kernels<Avx512Policy>();

}  // namespace

// The object has static storage, so the reference stays valid for the whole run.
const Kernels& avx512_kernels() { return kAvx512; }

}  // namespace lumivar::core::fec::gf16
