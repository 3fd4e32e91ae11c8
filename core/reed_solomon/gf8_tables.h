#pragma once
// Constant tables of GF(2^8) with polynomial 0x11D and generator 2, shared by
// the multiply kernels and the matrix code. This header must stay free of
// inline functions: it is included by kernel files compiled for wider
// instruction sets, and an inline function emitted there could be picked by
// the linker for code that runs on any processor.

#include <cstdint>

namespace lumivar::core::reed_solomon {

struct Gf8Tables {
  alignas(64) std::uint8_t exp[510];        // 2^k, period 255
  alignas(64) std::uint8_t log[256];        // log2 x; entry 0 unused
  alignas(64) std::uint8_t inv[256];        // 1 / x; entry 0 unused
  alignas(64) std::uint8_t mul[256][256];   // [c][x] = c * x
  alignas(64) std::uint8_t low[256][16];    // [c][n] = c * n
  alignas(64) std::uint8_t high[256][16];   // [c][n] = c * (16 n)
  // [c]: the bit matrix of multiplication by c as the affine instruction
  // reads it: byte 7 - i (of the little-endian word) masks the input bits
  // whose XOR is output bit i.
  alignas(64) std::uint64_t affine[256];
};

extern const Gf8Tables kGf8Tables;

}  // namespace lumivar::core::reed_solomon
