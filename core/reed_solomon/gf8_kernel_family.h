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

// Up to this many outputs at once for a dot-product routine.
inline constexpr std::size_t kGf8DotMaxOutputs = 8;

// outs[o][i] := XOR over j of coefficients[o * in_count + j] * ins[j][i], for
// 1 <= out_count <= kGf8DotMaxOutputs, in_count <= 256, j < in_count, i < len. Reads each
// input once for all outputs; the outputs must not overlap the inputs.
using Gf8DotFn = void (*)(const std::uint8_t* coefficients, const std::uint8_t* const* ins, std::size_t in_count,
                          std::uint8_t* const* outs, std::size_t out_count, std::size_t len);

struct Gf8KernelPair {
  Gf8KernelFn mul;
  Gf8KernelFn mul_xor;
  // Families whose instruction set makes it worth it also code several
  // outputs in one pass; null for the others.
  Gf8DotFn dot = nullptr;
};

extern const Gf8KernelPair kGf8KernelsScalar;
extern const Gf8KernelPair kGf8KernelsSsse3;
extern const Gf8KernelPair kGf8KernelsAvx2;
extern const Gf8KernelPair kGf8KernelsGfni;
extern const Gf8KernelPair kGf8KernelsGfniAvx2;
extern const Gf8KernelPair kGf8KernelsGfniAvx512;

}  // namespace lumivar::core::reed_solomon
