#pragma once
// What each kernel file exports: one plain pair of routines. Like
// gf8_tables.h this header holds no inline function, because the kernel files
// that include it are compiled for instruction sets other code may lack.

#include <cstddef>
#include <cstdint>

namespace lumivar::core::reed_solomon {

// out[i] := c * in[i] (mul) or out[i] ^= c * in[i] (mul_xor), i < len. `in`
// and `out` may be the same buffer; they must not overlap otherwise.
using Gf8KernelFn = void (*)(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len);

struct Gf8KernelPair {
  Gf8KernelFn mul;
  Gf8KernelFn mul_xor;
};

extern const Gf8KernelPair kGf8KernelsScalar;
extern const Gf8KernelPair kGf8KernelsSsse3;
extern const Gf8KernelPair kGf8KernelsAvx2;
extern const Gf8KernelPair kGf8KernelsGfni;
extern const Gf8KernelPair kGf8KernelsGfniAvx2;
extern const Gf8KernelPair kGf8KernelsGfniAvx512;

}  // namespace lumivar::core::reed_solomon
