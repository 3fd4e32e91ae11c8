#pragma once
// Kept apart from the other tables: the SIMD files include only this.

#include <cstdint>

namespace lumivar::core::fec::gf16 {

// x * c for one fixed c, split by nibble: entry [k][v] is the low (or high)
// byte of (v << 4k) * c. Multiplication by a constant is GF(2)-linear on the
// 16 bits of a word, so XOR-ing the four nibble products gives the product.
struct alignas(64) MulTable {
  std::uint8_t lo[4][16];
  std::uint8_t hi[4][16];
};
static_assert(sizeof(MulTable) == 128);

}  // namespace lumivar::core::fec::gf16
