#pragma once
// A dense matrix over GF(2^8), row-major.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace lumivar::core::reed_solomon {

class Matrix {
 public:
  // A rows x cols matrix of zeros.
  Matrix(std::size_t rows, std::size_t cols) : rows_(rows), cols_(cols), cells_(rows * cols, 0) {}
  static Matrix identity(std::size_t n);

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  std::uint8_t at(std::size_t r, std::size_t c) const { return cells_[r * cols_ + c]; }
  void set(std::size_t r, std::size_t c, std::uint8_t v) { cells_[r * cols_ + c] = v; }
  std::span<const std::uint8_t> row(std::size_t r) const { return std::span(cells_).subspan(r * cols_, cols_); }
  std::span<std::uint8_t> row(std::size_t r) { return std::span(cells_).subspan(r * cols_, cols_); }

  // Gauss-Jordan inverse; fails with "Singular matrix". Inverting a matrix
  // that is not square is a programming error and stops the program.
  std::expected<Matrix, std::string_view> invert() const;

  friend bool operator==(const Matrix&, const Matrix&) = default;

 private:
  std::size_t rows_;
  std::size_t cols_;
  std::vector<std::uint8_t> cells_;
};

}  // namespace lumivar::core::reed_solomon
