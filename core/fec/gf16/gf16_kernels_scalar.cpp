// The portable path: four 16-entry word tables per multiplier.

#include <cstring>

#include "core/fec/gf16/gf16_transform_impl.h"

namespace lumivar::core::fec::gf16 {
namespace {

// Multiplies 16-bit words one at a time with plain integer code, using the same block layout as
// the vector versions: the low byte of word e at offset e, its high byte at 32 + e. prepare joins
// the byte tables into word tables, product looks up four nibbles, and the block helpers carry the
// result into the loops and butterflies.
struct ScalarPolicy {
  struct Prepared {
    std::uint16_t t[4][16];
  };

  static constexpr bool kUsesAffine = false;
  static constexpr bool kRadix4 = false;
  static constexpr bool kTiledLevels = false;

  static Prepared prepare(Multipliers mul, std::uint16_t log) {
    const MulTable& m = mul.tables[log];
    Prepared p;
    for (unsigned k = 0; k < 4; ++k) {
      for (unsigned v = 0; v < 16; ++v) {
        // Joins the two product bytes, so lo = 0x34 and hi = 0x12 give 0x1234 and one lookup
        // yields both.
        p.t[k][v] = static_cast<std::uint16_t>(m.lo[k][v] | (m.hi[k][v] << 8));
      }
    }
    return p;
  }

  // x must fit in 16 bits: the last index, x >> 12, is not masked and would run past the 16
  // entries.
  static std::uint16_t product(const Prepared& p, unsigned x) {
    return static_cast<std::uint16_t>(p.t[0][x & 15] ^ p.t[1][(x >> 4) & 15] ^ p.t[2][(x >> 8) & 15] ^
                                      p.t[3][x >> 12]);
  }

  // Goes eight bytes at a time, so bytes must be a multiple of 8. memcpy keeps the access valid
  // for unaligned buffers.
  static void xor_into(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 8) {
      std::uint64_t a;
      std::uint64_t b;
      std::memcpy(&a, dst + i, 8);
      std::memcpy(&b, src + i, 8);
      a ^= b;
      std::memcpy(dst + i, &a, 8);
    }
  }

  // out = x * c for the 32 words of one block; in and out may be the same.
  static void mul_block(std::uint8_t* out, const std::uint8_t* in, const Prepared& p) {
    for (unsigned e = 0; e < 32; ++e) {
      // Both bytes of word e are read before either is written, and no other word uses them, which
      // is what makes in == out work.
      const std::uint16_t v = product(p, in[e] | (unsigned{in[32 + e]} << 8));
      out[e] = static_cast<std::uint8_t>(v);
      out[32 + e] = static_cast<std::uint8_t>(v >> 8);
    }
  }

  static void muladd_block(std::uint8_t* dst, const std::uint8_t* src, const Prepared& p) {
    for (unsigned e = 0; e < 32; ++e) {
      const std::uint16_t v = product(p, src[e] | (unsigned{src[32 + e]} << 8));
      dst[e] ^= static_cast<std::uint8_t>(v);
      dst[32 + e] ^= static_cast<std::uint8_t>(v >> 8);
    }
  }

  static void mul(std::uint8_t* data, const Prepared& p, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) mul_block(data + i, data + i, p);
  }

  static void mul_add(std::uint8_t* dst, const std::uint8_t* src, const Prepared& p, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) muladd_block(dst + i, src + i, p);
  }

  static void mul_add_rows(std::uint8_t* const* dsts, const Prepared* preps, std::size_t count,
                           const std::uint8_t* src, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) {
      for (std::size_t j = 0; j < count; ++j) mul_add(dsts[j] + i, src + i, preps[j], 64);
    }
  }

  static void fft_butterfly(std::uint8_t* a, std::uint8_t* b, const Prepared& p, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) {
      // a must be updated first, because b then takes the new a. ifft_butterfly swaps these two
      // steps to undo it.
      muladd_block(a + i, b + i, p);
      xor_into(b + i, a + i, 64);
    }
  }

  static void ifft_butterfly(std::uint8_t* a, std::uint8_t* b, const Prepared& p, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) {
      xor_into(b + i, a + i, 64);
      muladd_block(a + i, b + i, p);
    }
  }
};

constexpr Kernels kScalar = make_kernels<ScalarPolicy>();

}  // namespace

const Kernels& scalar_kernels() { return kScalar; }

}  // namespace lumivar::core::fec::gf16
