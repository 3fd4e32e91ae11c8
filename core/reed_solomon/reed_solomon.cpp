#include "core/reed_solomon/reed_solomon.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/reed_solomon/gf8_field.h"

namespace lumivar::core::reed_solomon {
namespace {

void xor_into(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  const std::size_t n = std::min(in.size(), out.size());
  for (std::size_t i = 0; i < n; ++i) out[i] ^= in[i];
}

}  // namespace

std::string_view rs_error_name(RsError e) {
  switch (e) {
    case RsError::InvalidShardCounts:
      return "InvalidShardCounts";
    case RsError::WrongShardCount:
      return "WrongShardCount";
    case RsError::ShardLength:
      return "ShardLength";
    case RsError::TooFewShards:
      return "TooFewShards";
    case RsError::SingularMatrix:
      return "SingularMatrix";
  }
  return "?";
}

void code_slices(const Gf8Kernels& kernels, std::span<const std::span<const std::uint8_t>> coefficient_rows,
                 std::span<const std::span<const std::uint8_t>> inputs, std::span<const std::span<std::uint8_t>> outputs) {
  if (kernels.pair().dot != nullptr && !inputs.empty() && inputs.size() <= ReedSolomon::kMaxTotalShards) {
    // One pass over the inputs for up to four outputs at a time: the same
    // bytes as the slice-by-slice loop below, with each input read once per
    // group instead of once per output.
    std::size_t len = inputs[0].size();
    for (const auto& in : inputs) len = std::min(len, in.size());
    for (const auto& out : outputs) len = std::min(len, out.size());
    std::array<const std::uint8_t*, ReedSolomon::kMaxTotalShards> ins;
    for (std::size_t j = 0; j < inputs.size(); ++j) ins[j] = inputs[j].data();
    std::array<std::uint8_t, kGf8DotMaxOutputs * ReedSolomon::kMaxTotalShards> coefficients;
    for (std::size_t first = 0; first < outputs.size(); first += kGf8DotMaxOutputs) {
      const std::size_t group = std::min(kGf8DotMaxOutputs, outputs.size() - first);
      std::uint8_t* outs[kGf8DotMaxOutputs];
      for (std::size_t o = 0; o < group; ++o) {
        outs[o] = outputs[first + o].data();
        std::copy_n(coefficient_rows[first + o].begin(), inputs.size(),
                    coefficients.begin() + static_cast<std::ptrdiff_t>(o * inputs.size()));
      }
      kernels.pair().dot(coefficients.data(), ins.data(), inputs.size(), outs, group, len);
    }
    return;
  }
  for (std::size_t j = 0; j < inputs.size(); ++j) {
    const auto in = inputs[j];
    for (std::size_t o = 0; o < outputs.size(); ++o) {
      const auto out = outputs[o];
      const std::uint8_t c = coefficient_rows[o][j];
      if (j == 0) {
        if (c == 0) {
          std::ranges::fill(out, std::uint8_t{0});
        } else if (c == 1) {
          std::memcpy(out.data(), in.data(), std::min(in.size(), out.size()));
        } else {
          kernels.mul(c, in, out);
        }
      } else if (c == 1) {
        xor_into(in, out);
      } else if (c != 0) {
        kernels.mul_xor(c, in, out);
      }
    }
  }
}

RsResult<ReedSolomon> ReedSolomon::create(std::size_t data_shards, std::size_t parity_shards) {
  return create(data_shards, parity_shards, select_gf8_kernels());
}

RsResult<ReedSolomon> ReedSolomon::create(std::size_t data_shards, std::size_t parity_shards,
                                          const Gf8Kernels& kernels) {
  if (data_shards == 0 || parity_shards == 0 || data_shards + parity_shards > kMaxTotalShards) {
    return std::unexpected(RsError::InvalidShardCounts);
  }
  const std::size_t total = data_shards + parity_shards;
  Matrix m(total, data_shards);
  for (std::size_t i = 0; i < data_shards; ++i) m.set(i, i, 1);
  // Cauchy rows over the points {0 .. parity-1} and {parity .. total-1}:
  // every choice of data_shards rows of the whole matrix is invertible.
  for (std::size_t i = 0; i < parity_shards; ++i) {
    for (std::size_t j = 0; j < data_shards; ++j) {
      m.set(data_shards + i, j, gf8_inv(static_cast<std::uint8_t>(i ^ (parity_shards + j))));
    }
  }
  return ReedSolomon(data_shards, parity_shards, std::move(m), kernels);
}

RsResult<void> ReedSolomon::encode(std::span<fec::Shard> shards) const {
  if (shards.size() != total_shard_count()) return std::unexpected(RsError::WrongShardCount);
  const std::size_t len = shards[0].size();
  if (len == 0) return std::unexpected(RsError::ShardLength);
  for (const auto& s : shards) {
    if (s.size() != len) return std::unexpected(RsError::ShardLength);
  }
  std::vector<std::span<const std::uint8_t>> rows;
  std::vector<std::span<const std::uint8_t>> inputs;
  std::vector<std::span<std::uint8_t>> outputs;
  for (std::size_t i = 0; i < data_; ++i) inputs.emplace_back(shards[i]);
  for (std::size_t i = 0; i < parity_; ++i) {
    rows.push_back(matrix_.row(data_ + i));
    outputs.emplace_back(shards[data_ + i]);
  }
  code_slices(kernels_, rows, inputs, outputs);
  return {};
}

RsResult<void> ReedSolomon::reconstruct_data(std::span<fec::ShardSlot> shards) const {
  if (shards.size() != total_shard_count()) return std::unexpected(RsError::WrongShardCount);
  std::size_t len = 0;
  std::size_t filled = 0;
  for (const auto& slot : shards) {
    if (!slot) continue;
    if (slot->empty() || (filled > 0 && slot->size() != len)) return std::unexpected(RsError::ShardLength);
    len = slot->size();
    ++filled;
  }
  if (filled < data_) return std::unexpected(RsError::TooFewShards);

  // Pointers live on the stack (at most 256 shards); the empty data slots
  // get their zero-filled buffers first and are rebuilt into them.
  std::array<const std::uint8_t*, kMaxTotalShards> present{};
  std::array<std::uint8_t*, kMaxTotalShards> rebuilt{};
  for (std::size_t i = 0; i < shards.size(); ++i) {
    if (shards[i]) {
      present[i] = shards[i]->data();
    } else if (i < data_) {
      rebuilt[i] = shards[i].emplace(len, 0).data();
    }
  }
  return reconstruct_data(std::span<const std::uint8_t* const>(present.data(), shards.size()), len,
                          std::span<std::uint8_t* const>(rebuilt.data(), data_));
}

RsResult<void> ReedSolomon::reconstruct_data(std::span<const std::uint8_t* const> shards, std::size_t len,
                                             std::span<std::uint8_t* const> rebuilt) const {
  if (shards.size() != total_shard_count() || rebuilt.size() != data_) {
    return std::unexpected(RsError::WrongShardCount);
  }
  std::size_t filled = 0;
  bool data_missing = false;
  for (std::size_t i = 0; i < shards.size(); ++i) {
    if (shards[i] != nullptr) {
      ++filled;
    } else {
      data_missing = data_missing || i < data_;
    }
  }
  if (filled > 0 && len == 0) return std::unexpected(RsError::ShardLength);
  if (filled < data_) return std::unexpected(RsError::TooFewShards);
  // Empty parity slots stay empty, so with every data shard present there is
  // nothing to do and no matrix to invert.
  if (!data_missing) return {};

  // Index lists and slice views live on the stack (at most 256 shards): this
  // runs once per damaged block on the receive path.
  std::array<std::size_t, kMaxTotalShards> valid_buf;
  std::array<std::size_t, kMaxTotalShards> missing_buf;
  std::size_t valid_count = 0;
  std::size_t missing_count = 0;
  std::size_t rebuilt_count = 0;  // the missing data shards lead the missing list
  for (std::size_t i = 0; i < shards.size(); ++i) {
    if (shards[i] == nullptr) {
      missing_buf[missing_count++] = i;
      if (i < data_) ++rebuilt_count;
    } else if (valid_count < data_) {
      valid_buf[valid_count++] = i;
    }
  }
  const std::span<const std::size_t> valid(valid_buf.data(), valid_count);
  const std::span<const std::size_t> missing(missing_buf.data(), missing_count);
  const std::span<const std::size_t> lost = missing.first(rebuilt_count);

  auto decode = shared_decode_matrix(valid, missing);
  if (!decode) return std::unexpected(decode.error());

  std::array<std::span<const std::uint8_t>, kMaxTotalShards> row_buf;
  std::array<std::span<const std::uint8_t>, kMaxTotalShards> input_buf;
  std::array<std::span<std::uint8_t>, kMaxTotalShards> output_buf;
  for (std::size_t r = 0; r < valid.size(); ++r) input_buf[r] = std::span(shards[valid[r]], len);
  for (std::size_t r = 0; r < lost.size(); ++r) {
    row_buf[r] = (*decode)->row(lost[r]);
    output_buf[r] = std::span(rebuilt[lost[r]], len);
  }
  const std::span<const std::span<const std::uint8_t>> rows(row_buf.data(), lost.size());
  const std::span<const std::span<const std::uint8_t>> inputs(input_buf.data(), valid.size());
  const std::span<const std::span<std::uint8_t>> outputs(output_buf.data(), lost.size());
  code_slices(kernels_, rows, inputs, outputs);
  return {};
}

RsResult<Matrix> ReedSolomon::decode_matrix(std::span<const std::size_t> valid_rows,
                                            std::span<const std::size_t> missing) const {
  auto shared = shared_decode_matrix(valid_rows, missing);
  if (!shared) return std::unexpected(shared.error());
  return **shared;
}

RsResult<std::shared_ptr<const Matrix>> ReedSolomon::shared_decode_matrix(std::span<const std::size_t> valid_rows,
                                                                          std::span<const std::size_t> missing) const {
  if (valid_rows.size() != data_) return std::unexpected(RsError::WrongShardCount);
  for (std::size_t r : valid_rows) {
    if (r >= total_shard_count()) return std::unexpected(RsError::WrongShardCount);
  }
  std::shared_ptr<Matrix> entry;
  {
    std::lock_guard guard(cache_->lock);
    if (auto it = cache_->entries.find(missing); it != cache_->entries.end()) return it->second;
    if (!cache_->spares.empty()) {
      entry = std::move(cache_->spares.back());
      cache_->spares.pop_back();
    }
  }
  if (!entry) entry = std::make_shared<Matrix>(data_, data_);
  // The inversion runs without the lock so that other callers of a shared
  // coder are not held up by it.
  if (!systematic_inverse(valid_rows, *entry)) {
    Matrix sub(data_, data_);
    for (std::size_t r = 0; r < data_; ++r) {
      std::ranges::copy(matrix_.row(valid_rows[r]), sub.row(r).begin());
    }
    auto general = sub.invert();
    if (!general) return std::unexpected(RsError::SingularMatrix);
    *entry = std::move(*general);
  }
  {
    std::lock_guard guard(cache_->lock);
    if (cache_->entries.size() >= kDecodeCacheLimit) {
      // The matrices nobody holds any more become the spares the next
      // patterns are inverted into: every matrix of a coder has the same
      // size, and a cache that keeps filling then asks the allocator (and
      // the kernel) for nothing.
      for (auto& [key, kept] : cache_->entries) {
        if (kept.use_count() == 1) cache_->spares.push_back(std::const_pointer_cast<Matrix>(std::move(kept)));
      }
      cache_->entries.clear();
    }
    cache_->entries.insert_or_assign(std::vector<std::size_t>(missing.begin(), missing.end()), entry);
  }
  return entry;
}

bool ReedSolomon::systematic_inverse(std::span<const std::size_t> valid_rows, Matrix& d) const {
  // Ascending valid rows are the present data shards followed by m parity
  // shards standing in for the m missing data shards. The sub-matrix is then
  // identity rows plus m Cauchy rows, and its inverse follows from the
  // inverse of the m x m Cauchy block over the missing columns alone: the
  // same matrix Gauss-Jordan gives (an inverse is unique), for a fraction of
  // the work when few shards are lost.
  if (!std::ranges::is_sorted(valid_rows) || std::ranges::adjacent_find(valid_rows) != valid_rows.end()) {
    return false;
  }
  const auto first_parity = std::ranges::lower_bound(valid_rows, data_);
  const auto present = static_cast<std::size_t>(first_parity - valid_rows.begin());
  const std::span<const std::size_t> parity_rows = valid_rows.subspan(present);
  const std::size_t m = parity_rows.size();

  // Lists on the stack: this runs for every new loss pattern.
  std::array<std::size_t, kMaxTotalShards> lost;  // missing data columns
  for (std::size_t j = 0, p = 0, l = 0; j < data_; ++j) {
    if (p < present && valid_rows[p] == j) {
      ++p;
    } else {
      lost[l++] = j;
    }
  }

  Matrix block(m, m);
  for (std::size_t a = 0; a < m; ++a) {
    for (std::size_t b = 0; b < m; ++b) block.set(a, b, matrix_.at(parity_rows[a], lost[b]));
  }
  // One or two lost shards, the usual case, invert in closed form (in
  // GF(2^8) subtraction is addition: [a b; c d]^-1 = [d b; c a] / (ad + bc)).
  std::optional<Matrix> block_inverse;
  if (m == 1) {
    block_inverse.emplace(1, 1);
    block_inverse->set(0, 0, gf8_inv(block.at(0, 0)));
  } else if (m == 2) {
    const std::uint8_t det = static_cast<std::uint8_t>(gf8_mul(block.at(0, 0), block.at(1, 1)) ^
                                                       gf8_mul(block.at(0, 1), block.at(1, 0)));
    if (det == 0) return false;
    const std::uint8_t scale = gf8_inv(det);
    block_inverse.emplace(2, 2);
    block_inverse->set(0, 0, gf8_mul(block.at(1, 1), scale));
    block_inverse->set(0, 1, gf8_mul(block.at(0, 1), scale));
    block_inverse->set(1, 0, gf8_mul(block.at(1, 0), scale));
    block_inverse->set(1, 1, gf8_mul(block.at(0, 0), scale));
  } else {
    auto inverted = block.invert();
    if (!inverted) return false;
    block_inverse.emplace(std::move(*inverted));
  }

  // The parity rows restricted to the present data columns, in order.
  Matrix parity_present(m, present);
  for (std::size_t a = 0; a < m; ++a) {
    for (std::size_t p = 0; p < present; ++p) parity_present.set(a, p, matrix_.at(parity_rows[a], valid_rows[p]));
  }
  for (std::size_t r = 0; r < data_; ++r) std::ranges::fill(d.row(r), std::uint8_t{0});
  for (std::size_t p = 0; p < present; ++p) d.set(valid_rows[p], p, 1);
  // Row lost[b] of the inverse: the inverse block's row b over the missing
  // columns, and over the present ones the same row applied to the parity
  // rows, which is one coding of slices (m outputs of m inputs).
  std::array<std::span<const std::uint8_t>, kMaxTotalShards> row_buf;
  std::array<std::span<const std::uint8_t>, kMaxTotalShards> input_buf;
  std::array<std::span<std::uint8_t>, kMaxTotalShards> output_buf;
  for (std::size_t a = 0; a < m; ++a) input_buf[a] = parity_present.row(a);
  for (std::size_t b = 0; b < m; ++b) {
    const auto row = d.row(lost[b]);
    for (std::size_t a = 0; a < m; ++a) row[present + a] = block_inverse->at(b, a);
    row_buf[b] = block_inverse->row(b);
    output_buf[b] = row.first(present);
  }
  const std::span<const std::span<const std::uint8_t>> coefficient_rows(row_buf.data(), m);
  const std::span<const std::span<const std::uint8_t>> inputs(input_buf.data(), m);
  const std::span<const std::span<std::uint8_t>> outputs(output_buf.data(), m);
  if (present > 0) code_slices(kernels_, coefficient_rows, inputs, outputs);
  return true;
}

std::size_t ReedSolomon::decode_cache_size() const {
  std::lock_guard guard(cache_->lock);
  return cache_->entries.size();
}

}  // namespace lumivar::core::reed_solomon
