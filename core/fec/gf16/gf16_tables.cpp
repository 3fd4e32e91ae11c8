/*
 * Builds the lookup tables that turn multiplication in GF(2^16) into index arithmetic. The log and
 * exp tables come first, because the twiddles, the log sums, the nibble tables and the bit
 * matrices are all computed through them. Each accessor builds its data on first use and then
 * hands out the same storage, so returned pointers and references stay valid until static
 * destruction.
 */
#include "core/fec/gf16/gf16_tables.h"

#include <bit>
#include <memory>
#include <mutex>
#include <vector>

namespace lumivar::core::fec::gf16 {
namespace {

constexpr std::uint32_t kPolynomial = 0x1002D;  // x^16 + x^5 + x^3 + x^2 + 1

// The Cantor basis, in polynomial-basis words, that shard words are written in.
constexpr std::array<std::uint16_t, 16> kCantorBasis = {
    0x0001, 0xACCA, 0x3C0E, 0x163E, 0xC582, 0xED2E, 0x914C, 0x4012,
    0x6C98, 0x10D8, 0x6A72, 0xB900, 0xFDB8, 0xFB34, 0xFF38, 0x991E};

// Enumerates the powers of x as polynomial words, then relabels them through the Cantor basis, so
// that log and exp are indexed directly by shard words.
void build_log_exp(FieldTables& t) {
  std::vector<std::uint16_t> poly_log(kFieldSize, 0);
  std::uint32_t s = 1;
  for (std::uint32_t e = 0; e < kModulus; ++e) {
    poly_log[s] = static_cast<std::uint16_t>(e);
    s <<= 1;
    if (s >= kFieldSize) s ^= kPolynomial;
  }
  std::vector<std::uint16_t> cantor(kFieldSize, 0);
  for (unsigned k = 0; k < 16; ++k) {
    const std::uint32_t half = 1u << k;
    for (std::uint32_t j = 0; j < half; ++j) {
      // The upper half is the lower half plus one basis vector: cantor[5] = cantor[1] ^
      // kCantorBasis[2] = 0x3C0F.
      cantor[j + half] = static_cast<std::uint16_t>(cantor[j] ^ kCantorBasis[k]);
    }
  }
  t.log[0] = kModulus;
  for (std::uint32_t v = 1; v < kFieldSize; ++v) {
    t.log[v] = poly_log[cantor[v]];
    t.exp[t.log[v]] = static_cast<std::uint16_t>(v);
  }
  // add_mod can return 65535 unreduced, as for 1 + 65534, so this slot must agree with exp[0].
  t.exp[kModulus] = 1;
}

std::uint16_t field_mul(const FieldTables& t, std::uint16_t a, std::uint16_t b) {
  if (a == 0 || b == 0) return 0;
  return t.exp[add_mod(t.log[a], t.log[b])];
}

// b must be nonzero: log[0] counts as residue 0 here and would divide by one.
std::uint16_t field_div(const FieldTables& t, std::uint16_t a, std::uint16_t b) {
  if (a == 0) return 0;
  return t.exp[sub_mod(t.log[a], t.log[b])];
}

void build_skew(FieldTables& t) {
  // c[m][i] is the normalized subspace polynomial W_m evaluated at 2^i (i > m);
  // W_m is linear, so W_m(u) is the XOR of c[m][i] over the set bits of u.
  std::uint16_t c[16][16] = {};
  for (unsigned i = 0; i < 16; ++i) c[0][i] = static_cast<std::uint16_t>(1u << i);
  for (unsigned m = 0; m + 1 < 16; ++m) {
    const std::uint16_t at = c[m][m + 1];
    // W_{m+1}(x) is W_m(x) * (W_m(x) + 1) divided by its value at 2^(m+1), which makes it 1 there.
    // XOR with 1 adds the field's one, since word 1 maps to 0x0001.
    const std::uint16_t norm = field_mul(t, at, static_cast<std::uint16_t>(at ^ 1));
    for (unsigned i = m + 2; i < 16; ++i) {
      const std::uint16_t v = field_mul(t, c[m][i], static_cast<std::uint16_t>(c[m][i] ^ 1));
      c[m + 1][i] = field_div(t, v, norm);
    }
  }
  // The lowest set bit of pos selects the level, the bits above it the evaluation point: k = 5
  // gives pos = 6, m = 1, u = 4 and w = c[1][2]. Bits of u all lie above m, where row m is filled.
  for (std::uint32_t k = 0; k < kModulus; ++k) {
    const std::uint32_t pos = k + 1;
    const unsigned m = static_cast<unsigned>(std::countr_zero(pos));
    std::uint32_t u = pos & (pos - 1);
    std::uint16_t w = 0;
    while (u != 0) {
      w ^= c[m][std::countr_zero(u)];
      u &= u - 1;
    }
    t.skew[k] = t.log[w];  // log[0] = 65535: the zero twiddle
  }
}

void build_log_tail(FieldTables& t) {
  std::uint16_t sum = 0;
  t.log_tail[16] = 0;
  // Running downwards makes the sum at v = 2^d the whole tail from there; stopping at 1 keeps the
  // log[0] marker out.
  for (std::uint32_t v = kFieldSize - 1; v >= 1; --v) {
    sum = add_mod(sum, t.log[v]);
    if (std::has_single_bit(v)) t.log_tail[static_cast<std::size_t>(std::countr_zero(v))] = sum;
  }
}

std::unique_ptr<MulTable[]> build_mul_tables(const FieldTables& t) {
  auto out = std::make_unique<MulTable[]>(kFieldSize);
  for (std::uint32_t log = 0; log < kFieldSize; ++log) {
    MulTable& m = out[log];
    for (unsigned k = 0; k < 4; ++k) {
      std::uint16_t basis[4];
      for (unsigned j = 0; j < 4; ++j) {
        const auto x = static_cast<std::uint16_t>(1u << (4 * k + j));
        basis[j] = t.exp[add_mod(t.log[x], static_cast<std::uint16_t>(log))];
      }
      std::uint16_t products[16];
      products[0] = 0;
      for (unsigned v = 1; v < 16; ++v) {
        // Clearing the lowest set bit gives an entry already filled: products[6] = products[4] ^
        // basis[1].
        products[v] = products[v & (v - 1)] ^ basis[std::countr_zero(v)];
      }
      for (unsigned v = 0; v < 16; ++v) {
        m.lo[k][v] = static_cast<std::uint8_t>(products[v] & 0xFF);
        m.hi[k][v] = static_cast<std::uint8_t>(products[v] >> 8);
      }
    }
  }
  return out;
}

std::unique_ptr<AffineTable[]> build_affine_tables(const FieldTables& t) {
  // spread[b] puts bit i of b at bit 8*(7 - i): one column of a matrix.
  std::array<std::uint64_t, 256> spread{};
  for (unsigned b = 0; b < 256; ++b) {
    for (unsigned i = 0; i < 8; ++i) {
      if ((b >> i) & 1u) spread[b] |= std::uint64_t{1} << (8 * (7 - i));
    }
  }
  auto out = std::make_unique<AffineTable[]>(kFieldSize);
  for (std::uint32_t log = 0; log < kFieldSize; ++log) {
    // Column j of the 16x16 matrix is the product of bit j.
    std::uint16_t column[16];
    for (unsigned j = 0; j < 16; ++j) {
      column[j] = t.exp[add_mod(t.log[1u << j], static_cast<std::uint16_t>(log))];
    }
    const auto matrix = [&](unsigned in_offset, unsigned out_shift) {
      std::uint64_t q = 0;
      // Input bit j becomes bit j of a byte, and output bit i selects byte 7 - i, the row order of
      // GF2P8AFFINEQB.
      for (unsigned j = 0; j < 8; ++j) q |= spread[(column[in_offset + j] >> out_shift) & 0xFF] << j;
      return q;
    };
    out[log] = AffineTable{matrix(0, 0), matrix(8, 0), matrix(0, 8), matrix(8, 8)};
  }
  return out;
}

}  // namespace

// Works in place on sums and differences: the pair (1, 2) becomes (3, 65534). A zero residue may
// come out as 0 or 65535.
void walsh_hadamard(std::uint16_t* a, std::size_t n) {
  for (std::size_t dist = 1; dist < n; dist <<= 1) {
    for (std::size_t r = 0; r < n; r += 2 * dist) {
      for (std::size_t i = r; i < r + dist; ++i) {
        const std::uint16_t x = a[i];
        const std::uint16_t y = a[i + dist];
        a[i] = add_mod(x, y);
        a[i + dist] = sub_mod(x, y);
      }
    }
  }
}

const FieldTables& field_tables() {
  static const std::unique_ptr<FieldTables> tables = [] {
    auto t = std::make_unique<FieldTables>();
    // Must run first: build_skew reads both log and exp, and build_log_tail reads log.
    build_log_exp(*t);
    build_skew(*t);
    build_log_tail(*t);
    return t;
  }();
  return *tables;
}

const MulTable* mul_tables() {
  static const std::unique_ptr<MulTable[]> tables = build_mul_tables(field_tables());
  return tables.get();
}

const AffineTable* affine_tables() {
  static const std::unique_ptr<AffineTable[]> tables = build_affine_tables(field_tables());
  return tables.get();
}

const std::uint16_t* walsh_of_log(unsigned log2n) {
  // One flag and one vector per length, so log2n must be at most 16. A vector is not changed after
  // its call_once completes, which keeps the returned pointer stable.
  static std::once_flag once[17];
  static std::vector<std::uint16_t> transforms[17];
  std::call_once(once[log2n], [log2n] {
    const auto& t = field_tables();
    const std::size_t n = std::size_t{1} << log2n;
    std::vector<std::uint16_t> a(n);
    std::copy_n(t.log.begin(), n, a.begin());
    a[0] = 0;
    walsh_hadamard(a.data(), n);
    transforms[log2n] = std::move(a);
  });
  return transforms[log2n].data();
}

}  // namespace lumivar::core::fec::gf16
