#pragma once
// Scalar arithmetic in GF(2^8) (polynomial 0x11D, generator 2) for the coder
// and the matrix code. Kernel files must not include this header (see
// gf8_tables.h).

#include <cstddef>
#include <cstdint>

#include "core/reed_solomon/gf8_tables.h"

namespace lumivar::core::reed_solomon {

// Shift-and-add product, usable in constant expressions; the tables follow it.
constexpr std::uint8_t gf8_mul_bitwise(std::uint8_t a, std::uint8_t b) {
  unsigned x = a;
  unsigned product = 0;
  for (unsigned bits = b; bits != 0; bits >>= 1) {
    if (bits & 1) product ^= x;
    x <<= 1;
    if (x & 0x100) x ^= 0x11D;
  }
  return static_cast<std::uint8_t>(product);
}

inline std::uint8_t gf8_mul(std::uint8_t a, std::uint8_t b) { return kGf8Tables.mul[a][b]; }

// The inverse of x != 0.
inline std::uint8_t gf8_inv(std::uint8_t x) { return kGf8Tables.inv[x]; }

// out[i] ^= c * in[i] through one 256-byte row of the product table: for the
// short rows of matrix work, where a vector kernel's set-up costs more than
// it saves.
inline void gf8_row_mul_xor(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t n) {
  const std::uint8_t* row = kGf8Tables.mul[c];
  for (std::size_t i = 0; i < n; ++i) out[i] ^= row[in[i]];
}

}  // namespace lumivar::core::reed_solomon
