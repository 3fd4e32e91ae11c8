// Multiplication as a GF(2) bit-matrix product: with a block's low-byte half
// and high-byte half in the two 256-bit halves of a register, one affine
// transform of the block and one of the block with its halves swapped give
// the product. Built with -mavx512f -mavx512bw -mgfni.

#include <immintrin.h>

#include "core/fec/gf16/gf16_transform_impl.h"

namespace lumivar::core::fec::gf16 {
namespace {

struct Avx512GfniPolicy {
  static constexpr bool kUsesAffine = true;
  static constexpr bool kRadix4 = true;
  static constexpr bool kTiledLevels = false;
  static constexpr std::size_t kDotOutputs = 4;

  // same: matrices applied to the block (low from low, high from high);
  // swapped: to the block with its halves exchanged (low from high, high from low).
  struct Prepared {
    __m512i same;
    __m512i swapped;
  };

  static Prepared prepare(Multipliers mul, std::uint16_t log) {
    const AffineTable& a = mul.affine[log];
    const __m512i low = _mm512_set1_epi64(static_cast<long long>(a.lo_from_lo));
    const __m512i high = _mm512_set1_epi64(static_cast<long long>(a.hi_from_hi));
    const __m512i low_x = _mm512_set1_epi64(static_cast<long long>(a.lo_from_hi));
    const __m512i high_x = _mm512_set1_epi64(static_cast<long long>(a.hi_from_lo));
    // Lanes 0-3 hold the low bytes, lanes 4-7 the high bytes.
    return Prepared{_mm512_mask_blend_epi64(0xF0, low, high), _mm512_mask_blend_epi64(0xF0, low_x, high_x)};
  }

  static __m512i product(const Prepared& p, __m512i x) {
    const __m512i s = _mm512_shuffle_i64x2(x, x, 0x4E);
    return _mm512_xor_si512(_mm512_gf2p8affine_epi64_epi8(x, p.same, 0),
                            _mm512_gf2p8affine_epi64_epi8(s, p.swapped, 0));
  }

  static __m512i load(const std::uint8_t* p) { return _mm512_loadu_si512(p); }
  static void store(std::uint8_t* p, __m512i v) { _mm512_storeu_si512(p, v); }

  using Block = __m512i;
  static Block load_block(const std::uint8_t* p) { return load(p); }
  static void store_block(std::uint8_t* p, Block b) { store(p, b); }
  static Block zero_block() { return _mm512_setzero_si512(); }
  static Block xor_block(Block a, Block b) { return _mm512_xor_si512(a, b); }
  static Block mul_block(const Prepared& p, Block x) { return product(p, x); }
  // A block and its swapped halves, made once when it meets several multipliers.
  struct Operand {
    __m512i x, s;
  };
  static Operand operand(Block x) { return Operand{x, _mm512_shuffle_i64x2(x, x, 0x4E)}; }
  static Block mul_operand(const Prepared& p, const Operand& o) {
    return _mm512_xor_si512(_mm512_gf2p8affine_epi64_epi8(o.x, p.same, 0),
                            _mm512_gf2p8affine_epi64_epi8(o.s, p.swapped, 0));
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

  static void mul_add_rows(std::uint8_t* const* dsts, const Prepared* preps, std::size_t count,
                           const std::uint8_t* src, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) {
      const __m512i x = load(src + i);
      const __m512i s = _mm512_shuffle_i64x2(x, x, 0x4E);
      for (std::size_t j = 0; j < count; ++j) {
        const __m512i same = _mm512_gf2p8affine_epi64_epi8(x, preps[j].same, 0);
        const __m512i swapped = _mm512_gf2p8affine_epi64_epi8(s, preps[j].swapped, 0);
        store(dsts[j] + i, _mm512_ternarylogic_epi64(load(dsts[j] + i), same, swapped, 0x96));
      }
    }
  }

  static void fft_butterfly(std::uint8_t* a, std::uint8_t* b, const Prepared& p, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) {
      const __m512i y = load(b + i);
      const __m512i x = _mm512_xor_si512(load(a + i), product(p, y));
      store(a + i, x);
      store(b + i, _mm512_xor_si512(y, x));
    }
  }

  static void ifft_butterfly(std::uint8_t* a, std::uint8_t* b, const Prepared& p, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) {
      const __m512i x = load(a + i);
      const __m512i y = _mm512_xor_si512(load(b + i), x);
      store(b + i, y);
      store(a + i, _mm512_xor_si512(x, product(p, y)));
    }
  }
};

constexpr Kernels kAvx512Gfni = make_kernels<Avx512GfniPolicy>();

}  // namespace

const Kernels& avx512_gfni_kernels() { return kAvx512Gfni; }

}  // namespace lumivar::core::fec::gf16
