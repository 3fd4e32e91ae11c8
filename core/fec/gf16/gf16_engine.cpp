#include "core/fec/gf16/gf16_engine.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "core/fec/gf16/gf16_tables.h"

namespace lumivar::core::fec::gf16 {
namespace {

constexpr std::size_t kBlock = 64;  // bytes of one block of 32 words
constexpr std::size_t kHalfBlock = kBlock / 2;
constexpr std::size_t kMaxCount = 65536;

std::size_t pow2(std::size_t n) { return std::bit_ceil(n); }

// The work buffers a thread keeps for its next coders: a few, none larger
// than kKeptWorkBytes, the newest first.
constexpr std::size_t kKeptWork = 4;
constexpr std::size_t kKeptWorkBytes = std::size_t{16} << 20;

struct KeptWork {
  std::array<std::pair<std::uint8_t*, std::size_t>, kKeptWork> buffers{};
  ~KeptWork() {
    for (auto& [p, bytes] : buffers) std::free(p);
  }
};
thread_local KeptWork t_kept;

detail::WorkBuffer allocate_work(std::size_t bytes) {
  const std::size_t size = std::max<std::size_t>(kBlock, (bytes + kBlock - 1) / kBlock * kBlock);
  // The smallest kept buffer that is large enough.
  std::pair<std::uint8_t*, std::size_t>* fit = nullptr;
  for (auto& kept : t_kept.buffers) {
    if (kept.first != nullptr && kept.second >= size && (fit == nullptr || kept.second < fit->second)) fit = &kept;
  }
  if (fit != nullptr) {
    auto taken = std::exchange(*fit, {nullptr, 0});
    return detail::WorkBuffer(taken.first, detail::ReturnWork{taken.second});
  }
  auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(kBlock, size));
  if (p == nullptr) throw std::bad_alloc();
  return detail::WorkBuffer(p, detail::ReturnWork{size});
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

// Puts a short last block back into the shard layout where it lies: its
// high bytes move from offset 32 to right behind its low bytes. The block
// form's padding (beyond len) is left as it was.
void close_up_tail(std::uint8_t* block_form, std::size_t len) {
  const std::size_t full = len / kBlock * kBlock;
  const std::size_t half = (len - full) / 2;
  if (half != 0) std::memmove(block_form + full + half, block_form + full + kHalfBlock, half);
}

std::vector<std::uint8_t> store_shard(const std::uint8_t* src, std::size_t len) {
  const std::size_t full = len / kBlock * kBlock;
  std::vector<std::uint8_t> out;
  out.reserve(len);
  out.assign(src, src + full);
  const std::size_t half = (len - full) / 2;
  if (half != 0) {
    out.insert(out.end(), src + full, src + full + half);
    out.insert(out.end(), src + full + kHalfBlock, src + full + kHalfBlock + half);
  }
  return out;
}

Multipliers multipliers_for(const Kernels& k) {
  if (k.uses_affine) return Multipliers{nullptr, affine_tables()};
  return Multipliers{mul_tables(), nullptr};
}

TransformArgs transform(Multipliers mul, std::uint8_t* base, std::size_t block_bytes, std::size_t n, std::size_t shift,
                        std::size_t limit) {
  return TransformArgs{base, block_bytes, n, shift, limit, field_tables().skew.data(), mul};
}

std::size_t blocks_of(std::size_t bytes) { return (bytes + kBlock - 1) / kBlock; }

// Butterflies of one n-point transform.
std::size_t transform_cost(std::size_t n) { return n / 2 * static_cast<std::size_t>(std::countr_zero(n)); }

// Byte offsets of the low and high byte of word e in a shard of len bytes.
std::pair<std::size_t, std::size_t> word_offsets(std::size_t len, std::size_t e) {
  const std::size_t start = e / kHalfBlock * kBlock;
  const std::size_t half = std::min(kBlock, len - start) / 2;
  return {start + e % kHalfBlock, start + half + e % kHalfBlock};
}

// Word e of a shard held in block form.
std::uint16_t block_word(const std::uint8_t* block_form, std::size_t e) {
  const std::uint8_t* block = block_form + e / kHalfBlock * kBlock;
  return static_cast<std::uint16_t>(block[e % kHalfBlock] | (block[kHalfBlock + e % kHalfBlock] << 8));
}

void set_block_word(std::uint8_t* block_form, std::size_t e, std::uint16_t v) {
  std::uint8_t* block = block_form + e / kHalfBlock * kBlock;
  block[e % kHalfBlock] = static_cast<std::uint8_t>(v);
  block[kHalfBlock + e % kHalfBlock] = static_cast<std::uint8_t>(v >> 8);
}


}  // namespace

void detail::ReturnWork::operator()(std::uint8_t* p) const {
  if (p == nullptr) return;
  if (bytes > kKeptWorkBytes) {
    std::free(p);
    return;
  }
  // Into an empty place, else in place of the smallest kept one if this is
  // larger: the kept buffers grow toward the shapes the thread codes.
  auto* smallest = &t_kept.buffers[0];
  for (auto& kept : t_kept.buffers) {
    if (kept.first == nullptr) {
      kept = {p, bytes};
      return;
    }
    if (kept.second < smallest->second) smallest = &kept;
  }
  if (smallest->second < bytes) {
    std::free(std::exchange(*smallest, {p, bytes}).first);
  } else {
    std::free(p);
  }
}

void prepare_tables(SimdLevel level) { (void)multipliers_for(kernels_for(level)); }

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
  return create(data, recovery, shard_bytes, kernels_for(level));
}

std::expected<Encoder, EngineError> Encoder::create(std::size_t data, std::size_t recovery,
                                                    std::size_t shard_bytes, const Kernels& kernels) {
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
  e.kernels_ = &kernels;
  e.mul_ = multipliers_for(*e.kernels_);
  e.work_ = allocate_work(work_shards * e.block_bytes_);
  return e;
}

std::expected<void, EngineError> Encoder::add_original(std::span<const std::uint8_t> shard) {
  if (spent_) return std::unexpected(EngineError::Spent);
  if (added_ == data_) return std::unexpected(EngineError::TooManyShards);
  if (shard.size() != shard_bytes_) return std::unexpected(EngineError::WrongShardSize);
  load_shard(work_.get() + added_ * block_bytes_, shard.data(), shard_bytes_);
  ++added_;
  return {};
}

std::expected<std::vector<std::vector<std::uint8_t>>, EngineError> Encoder::encode() {
  if (auto done = encode_in_place(); !done) return std::unexpected(done.error());
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(recovery_);
  for (std::size_t r = 0; r < recovery_; ++r) {
    const auto shard = recovery(r);
    out.emplace_back(shard.begin(), shard.end());
  }
  return out;
}

std::span<const std::uint8_t> Encoder::recovery(std::size_t r) const {
  return std::span<const std::uint8_t>(work_.get() + r * block_bytes_, shard_bytes_);
}

std::expected<void, EngineError> Encoder::encode_in_place() {
  if (spent_) return std::unexpected(EngineError::Spent);
  if (added_ != data_) return std::unexpected(EngineError::TooFewShards);
  spent_ = true;
  transform_all(nullptr, 0);
  return {};
}

std::expected<void, EngineError> Encoder::encode_from(std::span<const std::span<const std::uint8_t>> data) {
  if (spent_) return std::unexpected(EngineError::Spent);
  if (added_ != 0 || data.size() > data_) return std::unexpected(EngineError::TooManyShards);
  if (data.size() < data_) return std::unexpected(EngineError::TooFewShards);
  for (const auto& shard : data) {
    if (shard.size() != shard_bytes_) return std::unexpected(EngineError::WrongShardSize);
  }
  // The first pass reads whole blocks; a short last block is put in place
  // beforehand.
  const std::size_t full = shard_bytes_ / kBlock * kBlock;
  if (kernels_->ifft_from == nullptr || chunk_ < 4 || full == 0) {
    for (const auto& shard : data) (void)add_original(shard);
    return encode_in_place();
  }
  std::uint8_t* w = work_.get();
  const std::size_t sb = block_bytes_;
  const std::size_t slots = (data_ + chunk_ - 1) / chunk_ * chunk_;
  std::vector<const std::uint8_t*> srcs(slots);
  for (std::size_t i = 0; i < slots; ++i) {
    // Past the data shards, zero shards in place.
    srcs[i] = i < data_ ? data[i].data() : w + i * sb;
    if (i < data_ && full < shard_bytes_) load_shard(w + i * sb + full, data[i].data() + full, shard_bytes_ - full);
  }
  added_ = data_;
  spent_ = true;
  transform_all(srcs.data(), full);
  return {};
}

void Encoder::transform_all(const std::uint8_t* const* srcs, std::size_t src_bytes) {
  const std::size_t n = chunk_;
  const std::size_t sb = block_bytes_;
  std::uint8_t* w = work_.get();
  // The IFFT of n shards at `chunk`, their sources, when given, at `from`.
  auto ifft = [&](std::uint8_t* chunk, const std::uint8_t* const* from, std::size_t shift, std::size_t limit) {
    const auto args = transform(mul_, chunk, sb, n, shift, limit);
    if (from != nullptr) {
      kernels_->ifft_from(args, from, src_bytes);
    } else {
      kernels_->ifft(args);
    }
  };
  if (high_) {
    // Each chunk of n data shards is interpolated at points (j + 1)n onward;
    // the sum of those polynomials evaluated at 0 .. R-1 gives the recovery.
    const std::size_t chunks = (data_ + n - 1) / n;
    std::memset(w + data_ * sb, 0, (chunks * n - data_) * sb);
    for (std::size_t j = 0; j < chunks; ++j) {
      std::uint8_t* chunk = w + j * n * sb;
      ifft(chunk, srcs != nullptr ? srcs + j * n : nullptr, (j + 1) * n, std::min(n, data_ - j * n));
      if (j > 0) kernels_->xor_into(w, chunk, n * sb);
    }
    kernels_->fft(transform(mul_, w, sb, n, 0, recovery_));
  } else {
    // The data shards are the values at 0 .. n-1 of one polynomial, evaluated
    // again at n onward for the recovery shards, n at a time.
    std::memset(w + data_ * sb, 0, (n - data_) * sb);
    ifft(w, srcs, 0, data_);
    const std::size_t chunks = (recovery_ + n - 1) / n;
    for (std::size_t j = chunks; j-- > 1;) {
      std::uint8_t* chunk = w + j * n * sb;
      std::memcpy(chunk, w, n * sb);
      kernels_->fft(transform(mul_, chunk, sb, n, (j + 1) * n, std::min(n, recovery_ - j * n)));
    }
    kernels_->fft(transform(mul_, w, sb, n, n, std::min(n, recovery_)));
  }
  for (std::size_t r = 0; r < recovery_; ++r) close_up_tail(w + r * sb, shard_bytes_);
}

// ---------------------------------------------------------------- decoder

std::expected<Decoder, EngineError> Decoder::create(std::size_t data, std::size_t recovery,
                                                    std::size_t shard_bytes, SimdLevel level) {
  return create(data, recovery, shard_bytes, kernels_for(level));
}

std::expected<Decoder, EngineError> Decoder::create(std::size_t data, std::size_t recovery,
                                                    std::size_t shard_bytes, const Kernels& kernels) {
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
  d.kernels_ = &kernels;
  d.mul_ = multipliers_for(*d.kernels_);
  d.work_ = allocate_work(d.positions_ * d.block_bytes_);
  return d;
}

std::expected<void, EngineError> Decoder::add_at(std::size_t position, std::span<const std::uint8_t> shard) {
  if (spent_) return std::unexpected(EngineError::Spent);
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

std::expected<std::vector<std::optional<std::vector<std::uint8_t>>>, EngineError> Decoder::decode(DecodeRoute route) {
  if (spent_) return std::unexpected(EngineError::Spent);
  if (received_count_ < data_) return std::unexpected(EngineError::TooFewShards);
  spent_ = true;
  std::vector<std::optional<std::vector<std::uint8_t>>> out(data_);
  const std::size_t n = chunk_;
  const std::size_t big_n = positions_;
  const std::size_t data_base = high_ ? n : 0;

  std::vector<std::uint32_t> missing;
  for (std::size_t i = 0; i < data_; ++i) {
    if (!received_[data_base + i]) missing.push_back(static_cast<std::uint32_t>(data_base + i));
  }
  if (missing.empty()) return out;
  if (route == DecodeRoute::Auto) {
    route = high_ && elimination_is_cheaper(missing.size()) ? DecodeRoute::Elimination : DecodeRoute::Transform;
  }
  if (high_ && route == DecodeRoute::Elimination) {
    if (auto done = decode_by_elimination(missing, out); !done) return std::unexpected(done.error());
    return out;
  }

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
    tail = field_tables().log_tail[static_cast<std::size_t>(std::countr_zero(big_n))];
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
  for (std::size_t p = 0; p < big_n; ++p) {
    if (received_[p]) {
      kernels_->mul(w + p * sb, mul_, lambda[p], sb);
    } else {
      std::memset(w + p * sb, 0, sb);
    }
  }
  kernels_->ifft(transform(mul_, w, sb, big_n, 0, last_received + 1));
  // Formal derivative; each step reads only entries no earlier step wrote.
  for (std::size_t i = 1; i < big_n; ++i) {
    const std::size_t width = i & (~i + 1);
    kernels_->xor_into(w + (i - width) * sb, w + i * sb, width * sb);
  }
  kernels_->fft(transform(mul_, w, sb, big_n, 0, missing.back() + 1));

  for (std::uint32_t p : missing) {
    std::uint8_t* shard = w + p * sb;
    kernels_->mul(shard, mul_, sub_mod(kModulus, lambda[p]), sb);
    out[p - data_base] = store_shard(shard, shard_bytes_);
  }
  return out;
}

// The missing data shards are fixed by any m received recovery shards (m
// missing): each such shard minus the recovery of the received data alone is
// a known combination of the missing shards. For a few missing shards of a
// high-rate block, re-encoding and solving that m x m system costs less than
// the transforms over all N positions, and gives the same bytes, since the
// solution is unique.
bool Decoder::elimination_is_cheaper(std::size_t missing) const {
  const std::size_t n = chunk_;
  const std::size_t chunks = (data_ + n - 1) / n;
  const std::size_t encode = (chunks + 1) * transform_cost(n);
  const std::size_t shard_blocks = blocks_of(shard_bytes_);
  const std::size_t coeff_blocks = blocks_of(2 * missing);
  // Re-encoding the data and the unit columns, inverting [coefficients |
  // identity], and forming each missing shard from the syndromes.
  const std::size_t elimination =
      encode * (shard_blocks + coeff_blocks) + missing * missing * (shard_blocks + 2 * coeff_blocks);
  // IFFT and FFT over N points plus the derivative's XORs at about half a
  // butterfly each; fused passes make a transform butterfly cost about 3/5
  // of an elimination row step (measured).
  const std::size_t transforms =
      (2 * transform_cost(positions_) + transform_cost(positions_) / 2) * shard_blocks * 3 / 5;
  return elimination < transforms;
}

std::expected<void, EngineError> Decoder::decode_by_elimination(
    std::span<const std::uint32_t> missing, std::vector<std::optional<std::vector<std::uint8_t>>>& out) {
  const std::size_t m = missing.size();
  const std::size_t n = chunk_;
  const std::size_t sb = block_bytes_;
  std::uint8_t* w = work_.get();

  std::vector<std::size_t> chosen;  // recovery indices, one per missing shard
  for (std::size_t r = 0; r < recovery_ && chosen.size() < m; ++r) {
    if (received_[r]) chosen.push_back(r);
  }
  if (chosen.size() < m) return std::unexpected(EngineError::TooFewShards);

  // Recovery of the received data alone, encoded in place over the data
  // positions n .. (so recovery shard r of it lands at n + r).
  std::uint8_t* data = w + n * sb;
  const std::size_t chunks = (data_ + n - 1) / n;
  for (std::uint32_t p : missing) std::memset(w + p * sb, 0, sb);
  std::memset(data + data_ * sb, 0, (chunks * n - data_) * sb);
  for (std::size_t j = 0; j < chunks; ++j) {
    std::uint8_t* chunk = data + j * n * sb;
    kernels_->ifft(transform(mul_, chunk, sb, n, (j + 1) * n, std::min(n, data_ - j * n)));
    if (j > 0) kernels_->xor_into(data, chunk, n * sb);
  }
  kernels_->fft(transform(mul_, data, sb, n, 0, chosen.back() + 1));

  // The coefficient of missing shard t in recovery shard r: encode unit
  // columns, word t of the data shard missing[t] being 1.
  const std::size_t coeff_bytes = 2 * m;
  auto coeff_encoder = Encoder::create(data_, recovery_, coeff_bytes, *kernels_);
  if (!coeff_encoder) return std::unexpected(coeff_encoder.error());
  const std::vector<std::uint8_t> zero(coeff_bytes, 0);
  std::vector<std::uint8_t> unit(coeff_bytes, 0);
  std::size_t next = 0;
  for (std::size_t i = 0; i < data_; ++i) {
    std::expected<void, EngineError> added;
    if (next < m && missing[next] == n + i) {
      const std::size_t at = word_offsets(coeff_bytes, next).first;
      unit[at] = 1;
      added = coeff_encoder->add_original(unit);
      unit[at] = 0;
      ++next;
    } else {
      added = coeff_encoder->add_original(zero);
    }
    if (!added) return std::unexpected(added.error());
  }
  auto coeffs = coeff_encoder->encode();
  if (!coeffs) return std::unexpected(coeffs.error());

  // Invert the m x m coefficient matrix by Gauss-Jordan elimination of
  // [coefficients | identity] rows (small: a block or two each), then form
  // each missing shard as its row of the inverse applied to the syndromes.
  const std::size_t coeff_block_bytes = blocks_of(coeff_bytes) * kBlock;
  const std::size_t row_bytes = 2 * coeff_block_bytes;
  auto rows_buffer = allocate_work(m * row_bytes);
  std::vector<std::uint8_t*> rows(m);
  for (std::size_t j = 0; j < m; ++j) {
    std::uint8_t* row = rows_buffer.get() + j * row_bytes;
    rows[j] = row;
    std::memset(row, 0, row_bytes);
    const auto& c = (*coeffs)[chosen[j]];
    for (std::size_t t = 0; t < m; ++t) {
      const auto [lo, hi] = word_offsets(coeff_bytes, t);
      set_block_word(row, t, static_cast<std::uint16_t>(c[lo] | (c[hi] << 8)));
    }
    set_block_word(row + coeff_block_bytes, j, 1);
  }
  const auto& log = field_tables().log;
  std::vector<std::uint8_t*> targets;
  std::vector<std::uint16_t> factors;
  targets.reserve(m);
  factors.reserve(m);
  for (std::size_t p = 0; p < m; ++p) {
    std::size_t q = p;
    while (q < m && block_word(rows[q], p) == 0) ++q;
    if (q == m) return std::unexpected(EngineError::Inconsistent);
    std::swap(rows[p], rows[q]);
    const std::uint16_t pivot = block_word(rows[p], p);
    if (pivot != 1) kernels_->mul(rows[p], mul_, sub_mod(kModulus, log[pivot]), row_bytes);
    targets.clear();
    factors.clear();
    for (std::size_t j = 0; j < m; ++j) {
      if (j == p) continue;
      const std::uint16_t f = block_word(rows[j], p);
      if (f == 0) continue;
      targets.push_back(rows[j]);
      factors.push_back(log[f]);
    }
    kernels_->mul_add_rows(targets.data(), factors.data(), targets.size(), rows[p], mul_, row_bytes);
  }
  std::vector<std::uint16_t> inverse_logs(m * m);
  std::vector<std::uint8_t> nonzero(m * m);
  for (std::size_t t = 0; t < m; ++t) {
    for (std::size_t j = 0; j < m; ++j) {
      const std::uint16_t v = block_word(rows[t] + coeff_block_bytes, j);
      nonzero[t * m + j] = v != 0;
      inverse_logs[t * m + j] = log[v];
    }
  }

  // Syndromes, then the missing shards from them.
  auto syndrome_buffer = allocate_work(2 * m * sb);
  std::vector<const std::uint8_t*> syndromes(m);
  std::vector<std::uint8_t*> restored(m);
  for (std::size_t j = 0; j < m; ++j) {
    std::uint8_t* s = syndrome_buffer.get() + j * sb;
    std::memcpy(s, w + chosen[j] * sb, sb);
    kernels_->xor_into(s, w + (n + chosen[j]) * sb, sb);
    syndromes[j] = s;
    restored[j] = syndrome_buffer.get() + (m + j) * sb;
  }
  kernels_->dot_rows(restored.data(), m, syndromes.data(), m, inverse_logs.data(), nonzero.data(), mul_, sb);
  for (std::size_t t = 0; t < m; ++t) out[missing[t] - n] = store_shard(restored[t], shard_bytes_);
  return {};
}

}  // namespace lumivar::core::fec::gf16
