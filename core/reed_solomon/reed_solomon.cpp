#include "core/reed_solomon/reed_solomon.h"

#include <algorithm>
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
  bool data_missing = false;
  for (std::size_t i = 0; i < shards.size(); ++i) {
    const auto& slot = shards[i];
    if (!slot) {
      data_missing = data_missing || i < data_;
      continue;
    }
    if (slot->empty() || (filled > 0 && slot->size() != len)) return std::unexpected(RsError::ShardLength);
    len = slot->size();
    ++filled;
  }
  if (filled < data_) return std::unexpected(RsError::TooFewShards);
  // Empty parity slots stay empty, so with every data shard present there is
  // nothing to do and no matrix to invert.
  if (!data_missing) return {};

  std::vector<std::size_t> valid;
  std::vector<std::size_t> missing;
  valid.reserve(data_);
  for (std::size_t i = 0; i < shards.size(); ++i) {
    if (!shards[i]) {
      missing.push_back(i);
    } else if (valid.size() < data_) {
      valid.push_back(i);
    }
  }
  std::vector<std::size_t> rebuilt;
  for (std::size_t i : missing) {
    if (i >= data_) break;
    shards[i].emplace(len, 0);
    rebuilt.push_back(i);
  }

  auto decode = decode_matrix(valid, missing);
  if (!decode) return std::unexpected(decode.error());

  std::vector<std::span<const std::uint8_t>> rows;
  std::vector<std::span<const std::uint8_t>> inputs;
  std::vector<std::span<std::uint8_t>> outputs;
  for (std::size_t i : valid) inputs.emplace_back(*shards[i]);
  for (std::size_t k : rebuilt) {
    rows.push_back(decode->row(k));
    outputs.emplace_back(*shards[k]);
  }
  code_slices(kernels_, rows, inputs, outputs);
  return {};
}

RsResult<Matrix> ReedSolomon::decode_matrix(std::span<const std::size_t> valid_rows,
                                            std::span<const std::size_t> missing) const {
  if (valid_rows.size() != data_) return std::unexpected(RsError::WrongShardCount);
  for (std::size_t r : valid_rows) {
    if (r >= total_shard_count()) return std::unexpected(RsError::WrongShardCount);
  }
  std::vector<std::size_t> key(missing.begin(), missing.end());
  {
    std::lock_guard guard(cache_->lock);
    if (auto it = cache_->entries.find(key); it != cache_->entries.end()) return it->second;
  }
  // The inversion runs without the lock so that other callers of a shared
  // coder are not held up by it.
  Matrix sub(data_, data_);
  for (std::size_t r = 0; r < data_; ++r) {
    std::ranges::copy(matrix_.row(valid_rows[r]), sub.row(r).begin());
  }
  auto inverse = sub.invert();
  if (!inverse) return std::unexpected(RsError::SingularMatrix);
  {
    std::lock_guard guard(cache_->lock);
    if (cache_->entries.size() >= kDecodeCacheLimit) cache_->entries.clear();
    cache_->entries.insert_or_assign(std::move(key), *inverse);
  }
  return std::move(*inverse);
}

std::size_t ReedSolomon::decode_cache_size() const {
  std::lock_guard guard(cache_->lock);
  return cache_->entries.size();
}

}  // namespace lumivar::core::reed_solomon
