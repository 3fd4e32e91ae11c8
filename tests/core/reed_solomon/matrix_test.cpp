/*
 * Tests matrix inversion over GF(2^8) by multiplying the result back to the identity, and checks
 * how singular and non-square input is turned away.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/reed_solomon/gf8_field.h"
#include "core/reed_solomon/matrix.h"

namespace lumivar::core::reed_solomon {
namespace {

// Needs a.cols() equal to b.rows(). Addition in this field is XOR, so each entry is the XOR of its
// products.
Matrix multiply(const Matrix& a, const Matrix& b) {
  Matrix out(a.rows(), b.cols());
  for (std::size_t r = 0; r < a.rows(); ++r) {
    for (std::size_t c = 0; c < b.cols(); ++c) {
      std::uint8_t sum = 0;
      for (std::size_t k = 0; k < a.cols(); ++k) sum ^= gf8_mul_bitwise(a.at(r, k), b.at(k, c));
      out.set(r, c, sum);
    }
  }
  return out;
}

TEST(Matrix, InverseTimesMatrixIsIdentity) {
  std::mt19937 rng(42);
  int inverted = 0;
  for (std::size_t n : {1u, 2u, 3u, 8u, 33u, 100u}) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      Matrix m(n, n);
      for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t c = 0; c < n; ++c) m.set(r, c, static_cast<std::uint8_t>(rng()));
      }
      auto inv = m.invert();
      if (!inv) continue;  // a random matrix may be singular
      ++inverted;
      EXPECT_EQ(multiply(m, *inv), Matrix::identity(n)) << n;
      EXPECT_EQ(multiply(*inv, m), Matrix::identity(n)) << n;
    }
  }
  // Singular matrices are skipped above, so without this count an invert that refused everything
  // would pass. There are 24 attempts, and a random matrix is singular about once in 256.
  EXPECT_GT(inverted, 15);
}

TEST(Matrix, ZeroPivotSwapsWithARowBelow) {
  // [[0 1] [1 0]] is its own inverse and needs a swap on the first pivot.
  Matrix m(2, 2);
  m.set(0, 1, 1);
  m.set(1, 0, 1);
  auto inv = m.invert();
  ASSERT_TRUE(inv);
  EXPECT_EQ(*inv, m);

  Matrix three(3, 3);
  // The rows are [0 0 5], [7 0 0] and [0 9 3]. Column 0 needs a swap, and the row moved down then
  // has a zero in column 1, which needs another.
  three.set(0, 2, 5);
  three.set(1, 0, 7);
  three.set(2, 1, 9);
  three.set(2, 2, 3);
  auto inv3 = three.invert();
  ASSERT_TRUE(inv3);
  EXPECT_EQ(multiply(three, *inv3), Matrix::identity(3));
}

TEST(Matrix, SingularIsRefused) {
  Matrix zero_column(3, 3);
  zero_column.set(0, 1, 1);
  zero_column.set(1, 2, 1);
  zero_column.set(2, 1, 4);
  EXPECT_EQ(zero_column.invert().error(), "Singular matrix");

  // Two equal rows (second a multiple of the first).
  Matrix dependent(2, 2);
  dependent.set(0, 0, 3);
  dependent.set(0, 1, 7);
  dependent.set(1, 0, gf8_mul(3, 9));
  dependent.set(1, 1, gf8_mul(7, 9));
  // Here column 0 does have a pivot, and the zero appears only after the first row has been
  // eliminated from the second.
  EXPECT_EQ(dependent.invert().error(), "Singular matrix");
}

TEST(MatrixDeathTest, NonSquareStopsTheProgram) {
  Matrix m(2, 3);
  // The empty pattern accepts whatever the dying process prints.
  EXPECT_DEATH((void)m.invert(), "");
}

}  // namespace
}  // namespace lumivar::core::reed_solomon
