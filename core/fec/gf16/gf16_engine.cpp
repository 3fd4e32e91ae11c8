#include "core/fec/gf16/gf16_engine.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/fec/gf16/gf16_tables.h"

namespace lumivar::core::fec::gf16 {
namespace {

constexpr std::size_t kBlock = 64;  // bytes of one block of 32 words
constexpr std::size_t kHalfBlock = kBlock / 2;
constexpr std::size_t kMaxCount = 65536;

std::size_t pow2(std::size_t n) { return std::bit_ceil(n); }

detail::WorkBuffer allocate_work(std::size_t bytes) {
  const std::size_t size = std::max<std::size_t>(kBlock, (bytes + kBlock - 1) / kBlock * kBlock);
  auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(kBlock, size));
  if (p == nullptr) throw std::bad_alloc();
  return detail::WorkBuffer(p);
}

// A shard of L bytes into its block form. Full blocks are already in it; a
// short block of t bytes holds t/2 low bytes then t/2 high bytes, which move
// to offsets 0 and 32 of a whole block.
void load_shard(std::uint8_t* dst, const std::uint8_t* src, std::size_t len) {
  const std::size_t full = len / kBlock * kBlock;
  std::memcpy(dst, src, full);
  const std::size_t tail = len - full;
  if (tail == 0) return;
  const std::size_t half = tail / 2;
  std::uint8_t* block = dst + full;
  std::memcpy(block, src + full, half);
  std::memset(block + half, 0, kHalfBlock - half);
  std::memcpy(block + kHalfBlock, src + full + half, half);
  std::memset(block + kHalfBlock + half, 0, kHalfBlock - half);
}

std::vector<std::uint8_t> store_shard(const std::uint8_t* src, std::size_t len) {
  std::vector<std::uint8_t> out(len);
  const std::size_t full = len / kBlock * kBlock;
  std::memcpy(out.data(), src, full);
  const std::size_t half = (len - full) / 2;
  if (half != 0) {
    std::memcpy(out.data() + full, src + full, half);
    std::memcpy(out.data() + full + half, src + full + kHalfBlock, half);
  }
  return out;
}

TransformArgs transform(std::uint8_t* base, std::size_t block_bytes, std::size_t n, std::size_t shift,
                        std::size_t limit) {
  return TransformArgs{base, block_bytes, n, shift, limit, field_tables().skew.data(), mul_tables()};
}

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

}  // namespace

void detail::FreeAligned::operator()(std::uint8_t* p) const { std::free(p); }

bool counts_supported(std::size_t data, std::size_t recovery) {
  if (data == 0 || recovery == 0 || data > kMaxCount || recovery > kMaxCount) return false;
  return std::min(pow2(data), pow2(recovery)) + std::max(data, recovery) <= kMaxCount;
}

bool uses_high_rate(std::size_t data, std::size_t recovery) {
  const std::size_t pd = pow2(data);
  const std::size_t pr = pow2(recovery);
  return pd > pr || (pd == pr && data <= recovery);
}

// ---------------------------------------------------------------- locator

namespace locator {

void compute(std::span<const std::uint8_t> erased, std::uint16_t tail, std::span<const std::uint32_t> wanted,
             std::span<std::uint16_t> lambda, Route route) {
  const auto& log = field_tables().log;
  const std::size_t n = erased.size();
  const unsigned log2n = static_cast<unsigned>(std::countr_zero(n));
  std::vector<std::uint32_t> erasures;
  for (std::uint32_t p = 0; p < n; ++p) {
    if (erased[p]) erasures.push_back(p);
  }
  if (route == Route::Auto) {
    // Table look-ups of the direct sum against the three N-point transforms.
    const std::size_t direct = erasures.size() * wanted.size();
    const std::size_t transforms = 3 * (n / 2) * log2n + 2 * n;
    route = direct <= transforms ? Route::Direct : Route::Transform;
  }
  if (route == Route::Direct) {
    for (std::uint32_t p : wanted) {
      std::uint16_t sum = tail;
      for (std::uint32_t e : erasures) {
        if (e != p) sum = add_mod(sum, log[p ^ e]);
      }
      lambda[p] = sum;
    }
    return;
  }
  // The XOR convolution of the erasure flags with log (log[0] as 0) over N
  // points: H(H(e) . H(log)) / N. N is a power of two and 2^16 = 1 mod 65535,
  // so dividing by N is multiplying by 2^(16 - log2 N), a 16-bit rotation.
  std::vector<std::uint16_t> a(n);
  for (std::size_t i = 0; i < n; ++i) a[i] = erased[i] ? 1 : 0;
  walsh_hadamard(a.data(), n);
  const std::uint16_t* hg = walsh_of_log(log2n);
  for (std::size_t i = 0; i < n; ++i) a[i] = mul_mod(a[i], hg[i]);
  walsh_hadamard(a.data(), n);
  const unsigned rot = (16 - log2n) % 16;
  for (std::uint32_t p : wanted) {
    const std::uint16_t v = a[p];
    const auto scaled = static_cast<std::uint16_t>(rot == 0 ? v : (v << rot) | (v >> (16 - rot)));
    lambda[p] = add_mod(scaled, tail);
  }
}

std::vector<std::uint16_t> compute_full(std::span<const std::uint8_t> erased_all) {
  std::vector<std::uint16_t> a(kFieldSize);
  for (std::size_t i = 0; i < kFieldSize; ++i) a[i] = erased_all[i] ? 1 : 0;
  walsh_hadamard(a.data(), kFieldSize);
  const std::uint16_t* hg = walsh_of_log(16);
  for (std::size_t i = 0; i < kFieldSize; ++i) a[i] = mul_mod(a[i], hg[i]);
  walsh_hadamard(a.data(), kFieldSize);
  return a;
}

}  // namespace locator

// ---------------------------------------------------------------- encoder

std::expected<Encoder, EngineError> Encoder::create(std::size_t data, std::size_t recovery,
                                                    std::size_t shard_bytes, SimdLevel level) {
  if (!counts_supported(data, recovery)) return std::unexpected(EngineError::UnsupportedCounts);
  if (shard_bytes == 0 || shard_bytes % 2 != 0) return std::unexpected(EngineError::BadShardLength);
  Encoder e;
  e.data_ = data;
  e.recovery_ = recovery;
  e.shard_bytes_ = shard_bytes;
  e.block_bytes_ = (shard_bytes + kBlock - 1) / kBlock * kBlock;
  e.high_ = uses_high_rate(data, recovery);
  e.chunk_ = e.high_ ? pow2(recovery) : pow2(data);
  const std::size_t spread = e.high_ ? data : recovery;
  const std::size_t work_shards = (spread + e.chunk_ - 1) / e.chunk_ * e.chunk_;
  e.kernels_ = &kernels_for(level);
  e.work_ = allocate_work(work_shards * e.block_bytes_);
  return e;
}

std::expected<void, EngineError> Encoder::add_original(std::span<const std::uint8_t> shard) {
  if (added_ == data_) return std::unexpected(EngineError::TooManyShards);
  if (shard.size() != shard_bytes_) return std::unexpected(EngineError::WrongShardSize);
  load_shard(work_.get() + added_ * block_bytes_, shard.data(), shard_bytes_);
  ++added_;
  return {};
}

std::expected<std::vector<std::vector<std::uint8_t>>, EngineError> Encoder::encode() {
  if (added_ != data_) return std::unexpected(EngineError::TooFewShards);
  const std::size_t n = chunk_;
  const std::size_t sb = block_bytes_;
  std::uint8_t* w = work_.get();
  if (high_) {
    // Each chunk of n data shards is interpolated at points (j + 1)n onward;
    // the sum of those polynomials evaluated at 0 .. R-1 gives the recovery.
    const std::size_t chunks = (data_ + n - 1) / n;
    std::memset(w + data_ * sb, 0, (chunks * n - data_) * sb);
    for (std::size_t j = 0; j < chunks; ++j) {
      std::uint8_t* chunk = w + j * n * sb;
      kernels_->ifft(transform(chunk, sb, n, (j + 1) * n, std::min(n, data_ - j * n)));
      if (j > 0) kernels_->xor_into(w, chunk, n * sb);
    }
    kernels_->fft(transform(w, sb, n, 0, recovery_));
  } else {
    // The data shards are the values at 0 .. n-1 of one polynomial, evaluated
    // again at n onward for the recovery shards, n at a time.
    std::memset(w + data_ * sb, 0, (n - data_) * sb);
    kernels_->ifft(transform(w, sb, n, 0, data_));
    const std::size_t chunks = (recovery_ + n - 1) / n;
    for (std::size_t j = chunks; j-- > 1;) {
      std::uint8_t* chunk = w + j * n * sb;
      std::memcpy(chunk, w, n * sb);
      kernels_->fft(transform(chunk, sb, n, (j + 1) * n, std::min(n, recovery_ - j * n)));
    }
    kernels_->fft(transform(w, sb, n, n, std::min(n, recovery_)));
  }
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(recovery_);
  for (std::size_t r = 0; r < recovery_; ++r) out.push_back(store_shard(w + r * sb, shard_bytes_));
  return out;
}

// ---------------------------------------------------------------- decoder

std::expected<Decoder, EngineError> Decoder::create(std::size_t data, std::size_t recovery,
                                                    std::size_t shard_bytes, SimdLevel level) {
  if (!counts_supported(data, recovery)) return std::unexpected(EngineError::UnsupportedCounts);
  if (shard_bytes == 0 || shard_bytes % 2 != 0) return std::unexpected(EngineError::BadShardLength);
  Decoder d;
  d.data_ = data;
  d.recovery_ = recovery;
  d.shard_bytes_ = shard_bytes;
  d.block_bytes_ = (shard_bytes + kBlock - 1) / kBlock * kBlock;
  d.high_ = uses_high_rate(data, recovery);
  // High rate: recovery shard r at position r, data shard i at n + i.
  // Low rate: data shard i at position i, recovery shard r at n + r.
  d.chunk_ = d.high_ ? pow2(recovery) : pow2(data);
  d.positions_ = pow2(d.chunk_ + (d.high_ ? data : recovery));
  d.received_.assign(d.positions_, 0);
  d.kernels_ = &kernels_for(level);
  d.work_ = allocate_work(d.positions_ * d.block_bytes_);
  return d;
}

std::expected<void, EngineError> Decoder::add_at(std::size_t position, std::span<const std::uint8_t> shard) {
  if (received_[position]) return std::unexpected(EngineError::DuplicateIndex);
  if (shard.size() != shard_bytes_) return std::unexpected(EngineError::WrongShardSize);
  load_shard(work_.get() + position * block_bytes_, shard.data(), shard_bytes_);
  received_[position] = 1;
  ++received_count_;
  return {};
}

std::expected<void, EngineError> Decoder::add_original(std::size_t index, std::span<const std::uint8_t> shard) {
  if (index >= data_) return std::unexpected(EngineError::IndexOutOfRange);
  return add_at(high_ ? chunk_ + index : index, shard);
}

std::expected<void, EngineError> Decoder::add_recovery(std::size_t index, std::span<const std::uint8_t> shard) {
  if (index >= recovery_) return std::unexpected(EngineError::IndexOutOfRange);
  return add_at(high_ ? index : chunk_ + index, shard);
}

std::expected<std::vector<std::optional<std::vector<std::uint8_t>>>, EngineError> Decoder::decode() {
  if (received_count_ < data_) return std::unexpected(EngineError::TooFewShards);
  std::vector<std::optional<std::vector<std::uint8_t>>> out(data_);
  const std::size_t n = chunk_;
  const std::size_t big_n = positions_;
  const std::size_t data_base = high_ ? n : 0;

  std::vector<std::uint32_t> missing;
  for (std::size_t i = 0; i < data_; ++i) {
    if (!received_[data_base + i]) missing.push_back(static_cast<std::uint32_t>(data_base + i));
  }
  if (missing.empty()) return out;

  // Erasures below N. Above N a high-rate block has only known zeros, while
  // a low-rate block has every position erased, which adds the same constant
  // to every locator value below N.
  std::vector<std::uint8_t> erased(big_n, 0);
  std::uint16_t tail = 0;
  if (high_) {
    for (std::size_t r = 0; r < n; ++r) erased[r] = !received_[r];
    for (std::uint32_t p : missing) erased[p] = 1;
  } else {
    for (std::uint32_t p : missing) erased[p] = 1;
    for (std::size_t p = n; p < big_n; ++p) erased[p] = !received_[p];
    tail = field_tables().log_tail[std::countr_zero(big_n)];
  }

  std::vector<std::uint32_t> wanted;
  wanted.reserve(received_count_ + missing.size());
  std::size_t last_received = 0;
  for (std::uint32_t p = 0; p < big_n; ++p) {
    if (received_[p]) {
      wanted.push_back(p);
      last_received = p;
    }
  }
  wanted.insert(wanted.end(), missing.begin(), missing.end());
  std::vector<std::uint16_t> lambda(big_n, 0);
  locator::compute(erased, tail, wanted, lambda);

  const std::size_t sb = block_bytes_;
  std::uint8_t* w = work_.get();
  const MulTable* tables = mul_tables();
  for (std::size_t p = 0; p < big_n; ++p) {
    if (received_[p]) {
      kernels_->mul(w + p * sb, tables[lambda[p]], sb);
    } else {
      std::memset(w + p * sb, 0, sb);
    }
  }
  kernels_->ifft(transform(w, sb, big_n, 0, last_received + 1));
  // Formal derivative; each step reads only entries no earlier step wrote.
  for (std::size_t i = 1; i < big_n; ++i) {
    const std::size_t width = i & (~i + 1);
    kernels_->xor_into(w + (i - width) * sb, w + i * sb, width * sb);
  }
  kernels_->fft(transform(w, sb, big_n, 0, missing.back() + 1));

  for (std::uint32_t p : missing) {
    std::uint8_t* shard = w + p * sb;
    kernels_->mul(shard, tables[sub_mod(kModulus, lambda[p])], sb);
    out[p - data_base] = store_shard(shard, shard_bytes_);
  }
  return out;
}

}  // namespace lumivar::core::fec::gf16
