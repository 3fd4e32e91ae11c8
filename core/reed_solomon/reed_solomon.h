#pragma once
// A systematic Reed-Solomon erasure coder over GF(2^8). The parity rows of
// its encoding matrix are a Cauchy matrix that the host uses too: the client
// rebuilds data shards from recovery shards the host computed, so the matrix
// must stay exactly as it is.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/fec/fec_codec.h"
#include "core/reed_solomon/gf8_kernels.h"
#include "core/reed_solomon/matrix.h"

namespace lumivar::core::reed_solomon {

enum class RsError {
  InvalidShardCounts,  // data or parity count 0, or more than 256 shards
  WrongShardCount,     // the shard list does not hold every shard
  ShardLength,         // an empty shard, or shards of different lengths
  TooFewShards,        // fewer shards present than data shards
  SingularMatrix,      // the decode sub-matrix has no inverse
};

std::string_view rs_error_name(RsError e);

template <typename T>
using RsResult = std::expected<T, RsError>;

class ReedSolomon {
 public:
  static constexpr std::size_t kMaxTotalShards = 256;
  // The decode cache is emptied, not thinned, once it holds this many.
  static constexpr std::size_t kDecodeCacheLimit = 254;

  // The kernels are the processor's fastest family unless a test names one.
  static RsResult<ReedSolomon> create(std::size_t data_shards, std::size_t parity_shards);
  static RsResult<ReedSolomon> create(std::size_t data_shards, std::size_t parity_shards, const Gf8Kernels& kernels);

  std::size_t data_shard_count() const { return data_; }
  std::size_t parity_shard_count() const { return parity_; }
  std::size_t total_shard_count() const { return data_ + parity_; }
  const Matrix& matrix() const { return matrix_; }
  const Gf8Kernels& kernels() const { return kernels_; }

  // Computes the parity shards in place from the data shards; all
  // total_shard_count() shards share one non-zero length.
  RsResult<void> encode(std::span<fec::Shard> shards) const;

  // Fills every empty data slot; empty parity slots stay empty.
  RsResult<void> reconstruct_data(std::span<fec::ShardSlot> shards) const;
  // The same for shards held elsewhere: `shards` has total_shard_count()
  // entries of `len` bytes, null where missing; each missing data shard is
  // written to its entry of `rebuilt` (data_shard_count() entries).
  RsResult<void> reconstruct_data(std::span<const std::uint8_t* const> shards, std::size_t len,
                                  std::span<std::uint8_t* const> rebuilt) const;

  // The inverse of the sub-matrix of `valid_rows` (the first data_shard_count()
  // present shard indices), cached under the ascending `missing` indices.
  RsResult<Matrix> decode_matrix(std::span<const std::size_t> valid_rows, std::span<const std::size_t> missing) const;

  std::size_t decode_cache_size() const;

 private:
  // Keys are looked up by a view of the missing list, so a hit allocates
  // nothing; entries are shared, so a hit copies nothing.
  struct KeyLess {
    using is_transparent = void;
    bool operator()(std::span<const std::size_t> a, std::span<const std::size_t> b) const {
      return std::ranges::lexicographical_compare(a, b);
    }
  };
  struct DecodeCache {
    std::mutex lock;
    std::map<std::vector<std::size_t>, std::shared_ptr<const Matrix>, KeyLess> entries;
    std::vector<std::shared_ptr<Matrix>> spares;  // emptied entries' matrices, for reuse
  };

  RsResult<std::shared_ptr<const Matrix>> shared_decode_matrix(std::span<const std::size_t> valid_rows,
                                                               std::span<const std::size_t> missing) const;
  // The inverse for ascending valid rows into `d` (data x data); false when
  // the rows are not ascending.
  bool systematic_inverse(std::span<const std::size_t> valid_rows, Matrix& d) const;

  ReedSolomon(std::size_t data, std::size_t parity, Matrix matrix, const Gf8Kernels& kernels)
      : data_(data), parity_(parity), matrix_(std::move(matrix)), kernels_(kernels),
        cache_(std::make_unique<DecodeCache>()) {}

  std::size_t data_;
  std::size_t parity_;
  Matrix matrix_;
  Gf8Kernels kernels_;
  std::unique_ptr<DecodeCache> cache_;
};

// Codes slices: one output per coefficient row, one input per column; the
// outputs are overwritten. All slices share one length.
void code_slices(const Gf8Kernels& kernels, std::span<const std::span<const std::uint8_t>> coefficient_rows,
                 std::span<const std::span<const std::uint8_t>> inputs, std::span<const std::span<std::uint8_t>> outputs);

}  // namespace lumivar::core::reed_solomon
