#pragma once
// Field tables of the GF(2^16) erasure code. Words are elements in the Cantor
// basis of the host's encoder; logarithms are residues modulo 65535, where
// 65535 doubles as "log of zero" (and, as a twiddle, as "no multiply").

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/fec/gf16/gf16_mul_table.h"

namespace lumivar::core::fec::gf16 {

inline constexpr std::size_t kFieldSize = 65536;
inline constexpr std::uint16_t kModulus = 65535;

struct FieldTables {
  std::array<std::uint16_t, kFieldSize> log;      // log[0] = 65535
  std::array<std::uint16_t, kFieldSize> exp;      // exp[65535] = exp[0] = 1
  std::array<std::uint16_t, kFieldSize - 1> skew; // twiddle logarithms
  // log_tail[d] = sum of log[v] over v in 2^d .. 65535, mod 65535.
  std::array<std::uint16_t, 17> log_tail;
};

// Built once on first use; safe to call from any thread.
const FieldTables& field_tables();
// 65536 tables, indexed by the multiplier's logarithm (65535 is the identity).
const MulTable* mul_tables();
// The same multipliers as bit matrices, built on first use.
const AffineTable* affine_tables();
// The length-2^log2n Walsh-Hadamard transform (mod 65535) of log[0..2^log2n)
// with log[0] taken as 0; built once per length.
const std::uint16_t* walsh_of_log(unsigned log2n);

// Addition and subtraction of logarithms in the reference forms.
constexpr std::uint16_t add_mod(std::uint16_t a, std::uint16_t b) {
  const std::uint32_t s = std::uint32_t{a} + b;
  return static_cast<std::uint16_t>(s >= kFieldSize ? s - kModulus : s);
}
constexpr std::uint16_t sub_mod(std::uint16_t a, std::uint16_t b) {
  return static_cast<std::uint16_t>(a >= b ? a - b : std::uint32_t{a} + kModulus - b);
}
constexpr std::uint16_t mul_mod(std::uint16_t a, std::uint16_t b) {
  const std::uint32_t q = std::uint32_t{a} * b;
  return add_mod(static_cast<std::uint16_t>(q & 0xFFFF), static_cast<std::uint16_t>(q >> 16));
}

// x times the element whose logarithm is `log` (0 and 65535 both mean one).
inline std::uint16_t mul_log(std::uint16_t x, std::uint16_t log) {
  if (x == 0) return 0;
  const auto& t = field_tables();
  return t.exp[add_mod(t.log[x], log)];
}

// The Walsh-Hadamard transform of n (a power of two) logarithms, mod 65535.
// Defined out of line: this header is also compiled with wider instruction
// sets, and an inline copy from one of those could serve every caller.
void walsh_hadamard(std::uint16_t* a, std::size_t n);

}  // namespace lumivar::core::fec::gf16
