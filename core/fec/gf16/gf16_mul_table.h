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

// The same map as four 8x8 bit matrices in the GF2P8AFFINEQB form (byte
// 7 - i of a matrix is the row giving output bit i): low byte from low byte,
// low from high, high from low, high from high.
struct alignas(32) AffineTable {
  std::uint64_t lo_from_lo;
  std::uint64_t lo_from_hi;
  std::uint64_t hi_from_lo;
  std::uint64_t hi_from_hi;
};
static_assert(sizeof(AffineTable) == 32);

// The per-multiplier tables a kernel reads, indexed by the multiplier's
// logarithm; a level fills in only the kind it uses.
struct Multipliers {
  const MulTable* tables = nullptr;
  const AffineTable* affine = nullptr;
};

}  // namespace lumivar::core::fec::gf16
