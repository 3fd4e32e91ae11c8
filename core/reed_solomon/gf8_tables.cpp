/*
 * Builds the field tables at compile time. Powers of the generator give exp and log, those give
 * inverses and the full product table, and the nibble rows and bit matrices are read off the
 * products, so the steps must keep this order.
 */
#include "core/reed_solomon/gf8_tables.h"

#include "core/reed_solomon/gf8_field.h"

namespace lumivar::core::reed_solomon {
namespace {

constexpr unsigned kPolynomial = 0x11D;

constexpr Gf8Tables make_tables() {
  Gf8Tables t{};
  unsigned x = 1;
  for (int k = 0; k < 255; ++k) {
    t.exp[k] = static_cast<std::uint8_t>(x);
    // The second copy spares a modulo: two logs add up to at most 508, still inside the 510
    // entries.
    t.exp[k + 255] = static_cast<std::uint8_t>(x);
    t.log[x] = static_cast<std::uint8_t>(k);
    x <<= 1;
    if (x & 0x100) x ^= kPolynomial;
  }
  for (int v = 1; v < 256; ++v) t.inv[v] = t.exp[255 - t.log[v]];
  for (int c = 0; c < 256; ++c) {
    for (int v = 0; v < 256; ++v) {
      t.mul[c][v] = (c == 0 || v == 0) ? 0 : t.exp[t.log[c] + t.log[v]];
    }
    for (int n = 0; n < 16; ++n) {
      t.low[c][n] = t.mul[c][n];
      t.high[c][n] = t.mul[c][n << 4];
    }
    std::uint64_t matrix = 0;
    for (int out_bit = 0; out_bit < 8; ++out_bit) {
      std::uint64_t mask = 0;
      for (int in_bit = 0; in_bit < 8; ++in_bit) {
        if ((t.mul[c][1 << in_bit] >> out_bit) & 1) mask |= std::uint64_t{1} << in_bit;
      }
      // Output bit 0 goes to the top byte. For c = 1 each bit selects itself, giving
      // 0x0102040810204080.
      matrix |= mask << (8 * (7 - out_bit));
    }
    t.affine[c] = matrix;
  }
  return t;
}

}  // namespace

constinit const Gf8Tables kGf8Tables = make_tables();

static_assert(gf8_mul_bitwise(2, 0x80) == 0x1D && gf8_mul_bitwise(0x8E, 2) == 1);


}  // namespace lumivar::core::reed_solomon
