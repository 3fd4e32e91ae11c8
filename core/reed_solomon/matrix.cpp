/*
 * Inverts a matrix by elimination on a copy widened with the identity. A forward pass makes each
 * diagonal entry 1 and clears the column below it, a backward step clears what is above, and the
 * right half then holds the inverse. The source matrix is not changed.
 */
#include "core/reed_solomon/matrix.h"

#include <algorithm>

#include "core/reed_solomon/gf8_field.h"
#include "core/reed_solomon/gf8_kernels.h"
#include "core/support/log.h"

namespace lumivar::core::reed_solomon {

Matrix Matrix::identity(std::size_t n) {
  Matrix m(n, n);
  for (std::size_t i = 0; i < n; ++i) m.set(i, i, 1);
  return m;
}

std::expected<Matrix, std::string_view> Matrix::invert() const {
  if (rows_ != cols_) log::fatal("lumivar_core::reed_solomon", "Cannot invert non-square matrix");
  const std::size_t n = rows_;
  // The working matrix is [this | identity]; row operations run through the
  // multiply kernels because a decode inverts up to 255 x 510 bytes.
  Matrix work(n, 2 * n);
  for (std::size_t r = 0; r < n; ++r) {
    std::ranges::copy(row(r), work.row(r).begin());
    work.set(r, n + r, 1);
  }
  const Gf8Kernels& kernels = select_gf8_kernels();
  // Row operations: vector kernels for long rows, the product table for short.
  const bool vector_rows = 2 * n >= 128;
  // Scaling runs in place, which the kernels allow when input and output are the same buffer.
  auto scale = [&](std::uint8_t c, std::span<std::uint8_t> r) {
    if (vector_rows) {
      kernels.mul(c, r, r);
    } else {
      const std::uint8_t* product = kGf8Tables.mul[c];
      for (auto& v : r) v = product[v];
    }
  };
  auto add_multiple = [&](std::uint8_t c, std::span<const std::uint8_t> from, std::span<std::uint8_t> to) {
    if (vector_rows) {
      kernels.mul_xor(c, from, to);
    } else {
      gf8_row_mul_xor(c, from.data(), to.data(), to.size());
    }
  };

  for (std::size_t r = 0; r < n; ++r) {
    // A zero pivot has no inverse, so a lower row with a nonzero entry in this column is swapped
    // in. If there is none, the rows are dependent and no inverse exists.
    if (work.at(r, r) == 0) {
      std::size_t below = r + 1;
      while (below < n && work.at(below, r) == 0) ++below;
      if (below == n) return std::unexpected(std::string_view("Singular matrix"));
      std::swap_ranges(work.row(r).begin(), work.row(r).end(), work.row(below).begin());
    }
    if (const std::uint8_t pivot = work.at(r, r); pivot != 1) {
      scale(gf8_inv(pivot), work.row(r));
    }
    // The pivot is 1 and addition is XOR, so adding s times the pivot row turns the entry s into s
    // ^ s = 0.
    for (std::size_t other = r + 1; other < n; ++other) {
      if (const std::uint8_t s = work.at(other, r); s != 0) add_multiple(s, work.row(r), work.row(other));
    }
  }
  // Row d is zero left of its diagonal, so clearing column d above it leaves the columns already
  // cleared intact. Entries it disturbs further right are cleared when d reaches them.
  for (std::size_t d = 0; d < n; ++d) {
    for (std::size_t above = 0; above < d; ++above) {
      if (const std::uint8_t s = work.at(above, d); s != 0) add_multiple(s, work.row(d), work.row(above));
    }
  }

  Matrix inverse(n, n);
  for (std::size_t r = 0; r < n; ++r) {
    // The left half is now the identity; columns n to 2n - 1 are the result.
    const auto right = work.row(r).subspan(n);
    std::ranges::copy(right, inverse.row(r).begin());
  }
  return inverse;
}

}  // namespace lumivar::core::reed_solomon
