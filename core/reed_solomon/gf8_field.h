#pragma once
// Scalar arithmetic in GF(2^8) (polynomial 0x11D, generator 2) for the coder
// and the matrix code. Kernel files must not include this header (see
// gf8_tables.h).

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
inline std::uint8_t gf8_inv(std::uint8_t x) { return kGf8Tables.exp[255 - kGf8Tables.log[x]]; }

}  // namespace lumivar::core::reed_solomon
