/*
 * Multiplies one byte at a time through a single row of the product table, and also finishes the
 * tails of vector families that stop at whole vectors.
 */
#include "core/reed_solomon/gf8_kernel_family.h"
#include "core/reed_solomon/gf8_tables.h"

namespace lumivar::core::reed_solomon {
namespace {

void mul(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
  const std::uint8_t* row = kGf8Tables.mul[c];
  for (std::size_t i = 0; i < len; ++i) out[i] = row[in[i]];
}

void mul_xor(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
  // For c = 0 the row is all zeros, so out stays as it was.
  const std::uint8_t* row = kGf8Tables.mul[c];
  for (std::size_t i = 0; i < len; ++i) out[i] ^= row[in[i]];
}

}  // namespace

const Gf8KernelPair kGf8KernelsScalar{mul, mul_xor};

}  // namespace lumivar::core::reed_solomon
