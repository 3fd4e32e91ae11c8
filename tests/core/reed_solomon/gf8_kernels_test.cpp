/*
 * Checks the GF(2^8) multiply routines against simpler ones. The single-byte functions are
 * compared with the bitwise product, then the last family in the kernel list serves as the
 * reference for the others, and a few products with known answers guard against both sides being
 * wrong together. The parameterised suites run over indices into the family list and skip a family
 * whose processor check fails. Families with a dot routine get a further comparison, because that
 * routine must agree with repeated mul_xor calls.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/reed_solomon/gf8_field.h"
#include "core/reed_solomon/gf8_kernels.h"

namespace lumivar::core::reed_solomon {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Relies on the scalar family being last in the list, which the selection test asserts by name.
// The static is built once and then shared by the comparisons.
const Gf8Kernels& scalar() {
  static const Gf8Kernels k = gf8_kernel_families().back().kernels();
  return k;
}

TEST(Gf8Tables, MatchTheFieldDefinition) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      ASSERT_EQ(gf8_mul(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)),
                gf8_mul_bitwise(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)))
          << a << " * " << b;
    }
    // Zero has no inverse, so only the product check covers it.
    if (a != 0) {
      EXPECT_EQ(gf8_mul(static_cast<std::uint8_t>(a), gf8_inv(static_cast<std::uint8_t>(a))), 1) << a;
    }
  }
  // Doubling 0x80 gives 0x100, which reduction by 0x11D brings to 0x1D. In the same way 0x8E
  // doubled is 0x11C, which reduces to 1, so 2 and 0x8E are inverses.
  EXPECT_EQ(gf8_mul(2, 0x80), 0x1D);
  EXPECT_EQ(gf8_mul(0x8E, 2), 1);
  EXPECT_EQ(gf8_inv(2), 0x8E);
}

TEST(Gf8Kernels, SelectionIsTheFirstFamilyTheProcessorHas) {
  ASSERT_EQ(gf8_kernel_families().back().name, "scalar");
  // List order is order of preference: the first family that can run must be the one selected, so
  // the loop returns there and never looks at later ones.
  for (const auto& family : gf8_kernel_families()) {
    if (family.cpu_has()) {
      EXPECT_EQ(select_gf8_kernels().name(), family.name);
      return;
    }
  }
  FAIL() << "no family runs here, not even scalar";
}

// Families with a multi-output routine: it gives what the scalar pair gives
// output by output, coefficients 0 and 1 included.
void expect_dot_equals_scalar(const Gf8Kernels& k) {
  std::mt19937 rng(3);
  for (std::size_t in_count : {1u, 2u, 5u, 32u, 255u}) {
    for (std::size_t out_count = 1; out_count <= kGf8DotMaxOutputs; ++out_count) {
      // Lengths just below, at and just above 64 and 128 catch mistakes where whole blocks hand
      // over to the tail.
      for (std::size_t len : {0u, 1u, 63u, 64u, 65u, 127u, 128u, 129u, 1200u, 1984u}) {
        std::vector<Bytes> ins;
        for (std::size_t j = 0; j < in_count; ++j) ins.push_back(random_bytes(len, static_cast<std::uint32_t>(rng())));
        std::vector<std::uint8_t> coefficients(out_count * in_count);
        for (auto& c : coefficients) {
          // One draw in eight forces a 0 and another a 1, so these special coefficients turn up
          // far more often than in plain random bytes.
          const auto r = rng() % 8;
          c = r == 0 ? 0 : r == 1 ? 1 : static_cast<std::uint8_t>(rng());
        }
        std::vector<const std::uint8_t*> in_ptrs;
        for (const auto& in : ins) in_ptrs.push_back(in.data());
        // The outputs start with random bytes, not zeros, so a dot that added to old contents
        // instead of replacing them would differ from want. The extra byte at index len is a
        // guard.
        std::vector<Bytes> outs(out_count, random_bytes(len + 1, 77));
        std::vector<std::uint8_t*> out_ptrs;
        for (auto& out : outs) out_ptrs.push_back(out.data());
        k.pair().dot(coefficients.data(), in_ptrs.data(), in_count, out_ptrs.data(), out_count, len);
        for (std::size_t o = 0; o < out_count; ++o) {
          Bytes want(len, 0);
          // Coefficients are stored one output after another: with 5 inputs, output 2 takes
          // entries 10 to 14.
          for (std::size_t j = 0; j < in_count; ++j) scalar().mul_xor(coefficients[o * in_count + j], ins[j], want);
          ASSERT_TRUE(std::equal(want.begin(), want.end(), outs[o].begin()))
              << k.name() << " in " << in_count << " out " << o << "/" << out_count << " len " << len;
          ASSERT_EQ(outs[o][len], random_bytes(len + 1, 77)[len]) << "wrote past the end";
        }
      }
    }
  }
}

// The parameter is an index into gf8_kernel_families(). A skip raised in SetUp keeps the test body
// from running, so instructions the processor lacks are never executed.
class KernelFamily : public testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    const auto& family = gf8_kernel_families()[GetParam()];
    if (!family.cpu_has()) GTEST_SKIP() << "this processor lacks " << family.name;
  }
  Gf8Kernels kernels() const { return gf8_kernel_families()[GetParam()].kernels(); }
};

// Every coefficient and every length up to 100 (covering each vector width's
// whole-vector and tail paths), plus lengths of real shards.
TEST_P(KernelFamily, EqualsScalarPair) {
  const Gf8Kernels k = kernels();
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 100; ++n) lengths.push_back(n);
  for (std::size_t n : {255u, 1200u, 1984u, 4099u, 65536u}) lengths.push_back(n);
  for (std::size_t n : lengths) {
    // An offset of one byte makes every vector load unaligned.
    const Bytes in_buf = random_bytes(n + 1, static_cast<std::uint32_t>(n));
    const std::span<const std::uint8_t> in = std::span(in_buf).subspan(1);
    const Bytes seed_out = random_bytes(n + 1, static_cast<std::uint32_t>(n) + 7);
    for (int c = 0; c < 256; ++c) {
      const auto coeff = static_cast<std::uint8_t>(c);
      // Both buffers begin with the same contents. That makes mul_xor results comparable, and
      // shows up a mul that leaves old bytes behind.
      Bytes want = seed_out;
      Bytes got = seed_out;
      scalar().mul(coeff, in, std::span(want).subspan(1));
      k.mul(coeff, in, std::span(got).subspan(1));
      ASSERT_EQ(got, want) << k.name() << " mul c=" << c << " len=" << n;
      want = seed_out;
      got = seed_out;
      scalar().mul_xor(coeff, in, std::span(want).subspan(1));
      k.mul_xor(coeff, in, std::span(got).subspan(1));
      ASSERT_EQ(got, want) << k.name() << " mul_xor c=" << c << " len=" << n;
      // The byte before the output is never touched.
      ASSERT_EQ(got[0], seed_out[0]);
    }
  }
}

TEST_P(KernelFamily, KnownProducts) {
  const Gf8Kernels k = kernels();
  Bytes out(40, 0xAA);
  const Bytes in(40, 0x80);
  k.mul(2, in, out);
  EXPECT_EQ(out, Bytes(40, 0x1D));
  const Bytes twos(40, 2);
  k.mul(0x8E, twos, out);
  EXPECT_EQ(out, Bytes(40, 1));

  // Adding 3 * in to 3 * in cancels.
  const Bytes data = random_bytes(77, 5);
  Bytes acc(77);
  k.mul(3, data, acc);
  k.mul_xor(3, data, acc);
  EXPECT_EQ(acc, Bytes(77, 0));
}

TEST_P(KernelFamily, ZeroLengthWritesNothing) {
  const Gf8Kernels k = kernels();
  Bytes out{0x11, 0x22};
  const Bytes in{0x33, 0x44};
  // The empty spans still point at real bytes, so a routine that wrote even one byte before
  // testing the length would change 0x11.
  k.mul(7, std::span(in).first(0), std::span(out).first(0));
  k.mul_xor(7, std::span(in).first(0), std::span(out).first(0));
  EXPECT_EQ(out, (Bytes{0x11, 0x22}));
}

TEST_P(KernelFamily, InPlace) {
  const Gf8Kernels k = kernels();
  Bytes buf = random_bytes(150, 9);
  Bytes want(150);
  scalar().mul(0x53, buf, want);
  // Input and output are the same buffer. A tail handled by stepping back over bytes already
  // written would multiply them twice, and 150 bytes leave such a tail for 16, 32 and 64 byte
  // vectors.
  k.mul(0x53, buf, buf);
  EXPECT_EQ(buf, want);
}

std::string family_name(const testing::TestParamInfo<std::size_t>& info) {
  std::string name(gf8_kernel_families()[info.param].name);
  // googletest accepts only letters, digits and underscores in parameter names, so dashes have to
  // go.
  for (auto& ch : name) {
    if (ch == '-') ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(All, KernelFamily, testing::Range<std::size_t>(0, gf8_kernel_families().size()),
                         family_name);

// The families with a dot-product routine of their own.
class DotKernelFamily : public KernelFamily {};

// Returns positions in the full family list, not in a filtered copy, because the inherited SetUp
// and kernels() index that list with the parameter.
std::vector<std::size_t> families_with_dot() {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < gf8_kernel_families().size(); ++i) {
    if (gf8_kernel_families()[i].pair->dot != nullptr) out.push_back(i);
  }
  return out;
}

TEST_P(DotKernelFamily, DotEqualsScalarPair) { expect_dot_equals_scalar(kernels()); }

INSTANTIATE_TEST_SUITE_P(All, DotKernelFamily, testing::ValuesIn(families_with_dot()), family_name);
// A build may have no family with one (clang builds code slice by slice).
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(DotKernelFamily);

}  // namespace
}  // namespace lumivar::core::reed_solomon
