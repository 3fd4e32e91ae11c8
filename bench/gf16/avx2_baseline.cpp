// The AVX2 encode as it was before its rework, kept unchanged so that the
// benchmark measures the new one against it in the same run: the transforms
// (a fused radix-4 step whose three prepared twiddles do not fit the 16 YMM
// registers) and the encoder around them (a fresh work buffer per encode,
// every recovery shard copied out into a fresh zero-filled vector). Built
// with -mavx2; nothing here is part of the product.

#include "bench/gf16/avx2_baseline.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/fec/gf16/gf16_engine.h"
#include "core/fec/gf16/gf16_tables.h"

namespace lumivar::bench {
namespace {

using namespace lumivar::core::fec::gf16;


constexpr std::uint16_t kZeroTwiddle = 65535;

// Policy P provides: struct Prepared (value-initialized it multiplies by
// zero); prepare(Multipliers, log) -> Prepared; kUsesAffine; kRadix4;
// xor_into(dst, src, bytes); mul(data, Prepared, bytes);
// mul_add(dst, src, Prepared, bytes): dst ^= src*c;
// mul_add_rows(dsts, Prepared*, count, src, bytes): the same for several dsts;
// fft_butterfly(a, b, Prepared, bytes): a ^= b*c, then b ^= a;
// ifft_butterfly(a, b, Prepared, bytes): b ^= a, then a ^= b*c.
// Policies with kRadix4 also provide kDotOutputs, Block (one 64-byte block in registers),
// load_block, store_block, zero_block, xor_block, mul_block(Prepared,
// Block), and Operand with operand(Block) and mul_operand(Prepared, Operand)
// (a block made ready once for several multipliers), used to fuse two levels
// into one pass over memory and to keep accumulators in registers.

template <class P>
void fft_level(const TransformArgs& t, std::size_t dist) {
  const std::size_t sb = t.shard_bytes;
  for (std::size_t r = 0; r < t.n && r < t.limit; r += 2 * dist) {
    const std::uint16_t log = t.skew[r + dist + t.shift - 1];
    std::uint8_t* a = t.base + r * sb;
    std::uint8_t* b = a + dist * sb;
    // The shards of one group are contiguous and share the twiddle, so the
    // whole group is one butterfly over dist shards' bytes.
    if (log == kZeroTwiddle) {
      P::xor_into(b, a, dist * sb);
    } else {
      P::fft_butterfly(a, b, P::prepare(t.mul, log), dist * sb);
    }
  }
}

template <class P>
void ifft_level(const TransformArgs& t, std::size_t dist) {
  const std::size_t sb = t.shard_bytes;
  for (std::size_t r = 0; r < t.n && r < t.limit; r += 2 * dist) {
    const std::uint16_t log = t.skew[r + dist + t.shift - 1];
    std::uint8_t* a = t.base + r * sb;
    std::uint8_t* b = a + dist * sb;
    if (log == kZeroTwiddle) {
      P::xor_into(b, a, dist * sb);
    } else {
      P::ifft_butterfly(a, b, P::prepare(t.mul, log), dist * sb);
    }
  }
}

// Twiddles of a fused group: w for the wide level (pairs 2d apart), a and b
// for the two halves of the narrow level (pairs d apart).
template <class P>
struct Quad {
  typename P::Prepared w;
  typename P::Prepared a;
  typename P::Prepared b;
};

// Two FFT levels over the 4d shards at x: wide (x0,x2),(x1,x3), then narrow
// (x0,x1),(x2,x3). A twiddle left out is the zero twiddle.
template <class P, bool MulW, bool MulA, bool MulB>
void fft4(std::uint8_t* x, std::size_t quarter, const Quad<P>& q) {
  for (std::size_t o = 0; o < quarter; o += 64) {
    auto x0 = P::load_block(x + o);
    auto x1 = P::load_block(x + quarter + o);
    auto x2 = P::load_block(x + 2 * quarter + o);
    auto x3 = P::load_block(x + 3 * quarter + o);
    if constexpr (MulW) {
      x0 = P::xor_block(x0, P::mul_block(q.w, x2));
      x1 = P::xor_block(x1, P::mul_block(q.w, x3));
    }
    x2 = P::xor_block(x2, x0);
    x3 = P::xor_block(x3, x1);
    if constexpr (MulA) x0 = P::xor_block(x0, P::mul_block(q.a, x1));
    x1 = P::xor_block(x1, x0);
    if constexpr (MulB) x2 = P::xor_block(x2, P::mul_block(q.b, x3));
    x3 = P::xor_block(x3, x2);
    P::store_block(x + o, x0);
    P::store_block(x + quarter + o, x1);
    P::store_block(x + 2 * quarter + o, x2);
    P::store_block(x + 3 * quarter + o, x3);
  }
}

// The inverse order: narrow (x0,x1),(x2,x3), then wide (x0,x2),(x1,x3).
template <class P, bool MulW, bool MulA, bool MulB>
void ifft4(std::uint8_t* x, std::size_t quarter, const Quad<P>& q) {
  for (std::size_t o = 0; o < quarter; o += 64) {
    auto x0 = P::load_block(x + o);
    auto x1 = P::load_block(x + quarter + o);
    auto x2 = P::load_block(x + 2 * quarter + o);
    auto x3 = P::load_block(x + 3 * quarter + o);
    x1 = P::xor_block(x1, x0);
    if constexpr (MulA) x0 = P::xor_block(x0, P::mul_block(q.a, x1));
    x3 = P::xor_block(x3, x2);
    if constexpr (MulB) x2 = P::xor_block(x2, P::mul_block(q.b, x3));
    x2 = P::xor_block(x2, x0);
    x3 = P::xor_block(x3, x1);
    if constexpr (MulW) {
      x0 = P::xor_block(x0, P::mul_block(q.w, x2));
      x1 = P::xor_block(x1, P::mul_block(q.w, x3));
    }
    P::store_block(x + o, x0);
    P::store_block(x + quarter + o, x1);
    P::store_block(x + 2 * quarter + o, x2);
    P::store_block(x + 3 * quarter + o, x3);
  }
}

template <class P, bool Inverse>
void quad_group(const TransformArgs& t, std::size_t r, std::size_t d) {
  const std::uint16_t lw = t.skew[r + 2 * d + t.shift - 1];
  const std::uint16_t la = t.skew[r + d + t.shift - 1];
  const std::uint16_t lb = t.skew[r + 3 * d + t.shift - 1];
  Quad<P> q;
  const bool mw = lw != kZeroTwiddle;
  const bool ma = la != kZeroTwiddle;
  const bool mb = lb != kZeroTwiddle;
  if (mw) q.w = P::prepare(t.mul, lw);
  if (ma) q.a = P::prepare(t.mul, la);
  if (mb) q.b = P::prepare(t.mul, lb);
  std::uint8_t* x = t.base + r * t.shard_bytes;
  const std::size_t quarter = d * t.shard_bytes;
  const unsigned which = (mw ? 4u : 0u) | (ma ? 2u : 0u) | (mb ? 1u : 0u);
  using Fn = void (*)(std::uint8_t*, std::size_t, const Quad<P>&);
  static constexpr Fn kFft[8] = {fft4<P, false, false, false>, fft4<P, false, false, true>,
                                 fft4<P, false, true, false>,  fft4<P, false, true, true>,
                                 fft4<P, true, false, false>,  fft4<P, true, false, true>,
                                 fft4<P, true, true, false>,   fft4<P, true, true, true>};
  static constexpr Fn kIfft[8] = {ifft4<P, false, false, false>, ifft4<P, false, false, true>,
                                  ifft4<P, false, true, false>,  ifft4<P, false, true, true>,
                                  ifft4<P, true, false, false>,  ifft4<P, true, false, true>,
                                  ifft4<P, true, true, false>,   ifft4<P, true, true, true>};
  (Inverse ? kIfft : kFft)[which](x, quarter, q);
}

// Levels from wide to narrow. Groups starting at or past the limit are
// skipped; a fused group that straddles it computes a little more than
// needed, which changes nothing.
template <class P>
void fft_impl(const TransformArgs& t) {
  std::size_t dist = t.n >> 1;
  if constexpr (P::kRadix4) {
    if (dist != 0 && (static_cast<unsigned>(__builtin_ctzll(t.n)) & 1u) != 0) {
      fft_level<P>(t, dist);
      dist >>= 1;
    }
    for (; dist >= 2; dist >>= 2) {
      const std::size_t d = dist >> 1;
      for (std::size_t r = 0; r < t.n && r < t.limit; r += 4 * d) quad_group<P, false>(t, r, d);
    }
  } else {
    for (; dist != 0; dist >>= 1) fft_level<P>(t, dist);
  }
}

// Levels from narrow to wide; inputs at or past the limit are zero, and
// zeros stay zero through a group of them.
template <class P>
void ifft_impl(const TransformArgs& t) {
  std::size_t dist = 1;
  if constexpr (P::kRadix4) {
    for (; dist * 4 <= t.n; dist <<= 2) {
      for (std::size_t r = 0; r < t.n && r < t.limit; r += 4 * dist) quad_group<P, true>(t, r, dist);
    }
  }
  for (; dist < t.n; dist <<= 1) ifft_level<P>(t, dist);
}

template <class P>
void mul_impl(std::uint8_t* data, Multipliers mul, std::uint16_t log, std::size_t bytes) {
  P::mul(data, P::prepare(mul, log), bytes);
}

template <class P>
void mul_add_rows_impl(std::uint8_t* const* dsts, const std::uint16_t* logs, std::size_t count,
                       const std::uint8_t* src, Multipliers mul, std::size_t bytes) {
  // A batch of prepared multipliers stays in the first-level cache while
  // each block of src is read once for all of them.
  constexpr std::size_t kBatch = 8;
  typename P::Prepared prep[kBatch];
  for (std::size_t first = 0; first < count; first += kBatch) {
    const std::size_t batch = count - first < kBatch ? count - first : kBatch;
    for (std::size_t j = 0; j < batch; ++j) prep[j] = P::prepare(mul, logs[first + j]);
    P::mul_add_rows(dsts + first, prep, batch, src, bytes);
  }
}

// G outputs at once; logs and nonzero are indexed [g * src_count + j].
template <class P, std::size_t G>
void dot_group(std::uint8_t* const* outs, const std::uint8_t* const* srcs, std::size_t src_count,
               const std::uint16_t* logs, const std::uint8_t* nonzero, Multipliers mul, std::size_t bytes) {
  constexpr std::size_t kSrcs = 16;
  typename P::Prepared prep[kSrcs][G];
  for (std::size_t j0 = 0; j0 < src_count; j0 += kSrcs) {
    const std::size_t srcs_here = src_count - j0 < kSrcs ? src_count - j0 : kSrcs;
    for (std::size_t b = 0; b < srcs_here; ++b) {
      for (std::size_t g = 0; g < G; ++g) {
        const std::size_t k = g * src_count + j0 + b;
        prep[b][g] = nonzero[k] ? P::prepare(mul, logs[k]) : typename P::Prepared{};
      }
    }
    // Fully unrolled so that the accumulators live in registers.
    for (std::size_t o = 0; o < bytes; o += 64) {
      typename P::Block acc[G];
#pragma GCC unroll 4
      for (std::size_t g = 0; g < G; ++g) acc[g] = j0 == 0 ? P::zero_block() : P::load_block(outs[g] + o);
      for (std::size_t b = 0; b < srcs_here; ++b) {
        const auto x = P::operand(P::load_block(srcs[j0 + b] + o));
#pragma GCC unroll 4
        for (std::size_t g = 0; g < G; ++g) acc[g] = P::xor_block(acc[g], P::mul_operand(prep[b][g], x));
      }
#pragma GCC unroll 4
      for (std::size_t g = 0; g < G; ++g) P::store_block(outs[g] + o, acc[g]);
    }
  }
}

template <class P>
void dot_rows_impl(std::uint8_t* const* outs, std::size_t out_count, const std::uint8_t* const* srcs,
                   std::size_t src_count, const std::uint16_t* logs, const std::uint8_t* nonzero, Multipliers mul,
                   std::size_t bytes) {
  if constexpr (!P::kRadix4) {
    for (std::size_t t = 0; t < out_count; ++t) {
      __builtin_memset(outs[t], 0, bytes);
      for (std::size_t j = 0; j < src_count; ++j) {
        const std::size_t k = t * src_count + j;
        if (nonzero[k]) P::mul_add(outs[t], srcs[j], P::prepare(mul, logs[k]), bytes);
      }
    }
  } else {
    // Accumulators for a few outputs (as many as the registers hold) stay
    // in registers while the sources stream past; their prepared
    // multipliers sit in the first-level cache.
    constexpr std::size_t kOuts = P::kDotOutputs;
    std::size_t t0 = 0;
    for (; t0 + kOuts <= out_count; t0 += kOuts) {
      dot_group<P, kOuts>(outs + t0, srcs, src_count, logs + t0 * src_count, nonzero + t0 * src_count, mul, bytes);
    }
    for (; t0 < out_count; ++t0) {
      dot_group<P, 1>(outs + t0, srcs, src_count, logs + t0 * src_count, nonzero + t0 * src_count, mul, bytes);
    }
  }
}

template <class P>
constexpr Kernels make_kernels() {
  return Kernels{&P::xor_into,  &mul_impl<P>,  &mul_add_rows_impl<P>, &dot_rows_impl<P>,
                 &fft_impl<P>,   &ifft_impl<P>, nullptr, P::kUsesAffine};
}

struct Avx2Policy {
  struct Prepared {
    __m256i lo[4];
    __m256i hi[4];
  };

  static constexpr bool kUsesAffine = false;
  static constexpr bool kRadix4 = true;
  static constexpr std::size_t kDotOutputs = 3;

  static Prepared prepare(Multipliers mul, std::uint16_t log) {
    const MulTable& m = mul.tables[log];
    Prepared p;
    for (unsigned k = 0; k < 4; ++k) {
      p.lo[k] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m.lo[k])));
      p.hi[k] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m.hi[k])));
    }
    return p;
  }

  // The product of the 32 words of one block, given as its two halves.
  static void product(const Prepared& p, __m256i lo, __m256i hi, __m256i& out_lo, __m256i& out_hi) {
    const __m256i mask = _mm256_set1_epi8(0x0F);
    const __m256i n0 = _mm256_and_si256(lo, mask);
    const __m256i n1 = _mm256_and_si256(_mm256_srli_epi64(lo, 4), mask);
    const __m256i n2 = _mm256_and_si256(hi, mask);
    const __m256i n3 = _mm256_and_si256(_mm256_srli_epi64(hi, 4), mask);
    out_lo = _mm256_xor_si256(
        _mm256_xor_si256(_mm256_shuffle_epi8(p.lo[0], n0), _mm256_shuffle_epi8(p.lo[1], n1)),
        _mm256_xor_si256(_mm256_shuffle_epi8(p.lo[2], n2), _mm256_shuffle_epi8(p.lo[3], n3)));
    out_hi = _mm256_xor_si256(
        _mm256_xor_si256(_mm256_shuffle_epi8(p.hi[0], n0), _mm256_shuffle_epi8(p.hi[1], n1)),
        _mm256_xor_si256(_mm256_shuffle_epi8(p.hi[2], n2), _mm256_shuffle_epi8(p.hi[3], n3)));
  }

  static __m256i load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
  static void store(std::uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

  struct Block {
    __m256i lo, hi;
  };
  static Block load_block(const std::uint8_t* p) { return Block{load(p), load(p + 32)}; }
  static void store_block(std::uint8_t* p, const Block& b) {
    store(p, b.lo);
    store(p + 32, b.hi);
  }
  static Block zero_block() { return Block{_mm256_setzero_si256(), _mm256_setzero_si256()}; }
  static Block xor_block(const Block& a, const Block& b) {
    return Block{_mm256_xor_si256(a.lo, b.lo), _mm256_xor_si256(a.hi, b.hi)};
  }
  static Block mul_block(const Prepared& p, const Block& x) {
    Block out;
    product(p, x.lo, x.hi, out.lo, out.hi);
    return out;
  }
  // A block's nibbles, split once when it meets several multipliers.
  struct Operand {
    __m256i n0, n1, n2, n3;
  };
  static Operand operand(const Block& x) {
    const __m256i mask = _mm256_set1_epi8(0x0F);
    return Operand{_mm256_and_si256(x.lo, mask), _mm256_and_si256(_mm256_srli_epi64(x.lo, 4), mask),
                   _mm256_and_si256(x.hi, mask), _mm256_and_si256(_mm256_srli_epi64(x.hi, 4), mask)};
  }
  static Block mul_operand(const Prepared& p, const Operand& o) {
    return Block{_mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(p.lo[0], o.n0), _mm256_shuffle_epi8(p.lo[1], o.n1)),
                                  _mm256_xor_si256(_mm256_shuffle_epi8(p.lo[2], o.n2), _mm256_shuffle_epi8(p.lo[3], o.n3))),
                 _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(p.hi[0], o.n0), _mm256_shuffle_epi8(p.hi[1], o.n1)),
                                  _mm256_xor_si256(_mm256_shuffle_epi8(p.hi[2], o.n2), _mm256_shuffle_epi8(p.hi[3], o.n3)))};
  }

  static void xor_into(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) {
      store(dst + i, _mm256_xor_si256(load(dst + i), load(src + i)));
      store(dst + i + 32, _mm256_xor_si256(load(dst + i + 32), load(src + i + 32)));
    }
  }

  static void mul(std::uint8_t* data, const Prepared& p, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) {
      __m256i lo;
      __m256i hi;
      product(p, load(data + i), load(data + i + 32), lo, hi);
      store(data + i, lo);
      store(data + i + 32, hi);
    }
  }

  static void mul_add(std::uint8_t* dst, const std::uint8_t* src, const Prepared& p, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) {
      __m256i lo;
      __m256i hi;
      product(p, load(src + i), load(src + i + 32), lo, hi);
      store(dst + i, _mm256_xor_si256(load(dst + i), lo));
      store(dst + i + 32, _mm256_xor_si256(load(dst + i + 32), hi));
    }
  }

  static void mul_add_rows(std::uint8_t* const* dsts, const Prepared* preps, std::size_t count,
                           const std::uint8_t* src, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) {
      for (std::size_t j = 0; j < count; ++j) mul_add(dsts[j] + i, src + i, preps[j], 64);
    }
  }

  static void fft_butterfly(std::uint8_t* a, std::uint8_t* b, const Prepared& p, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) {
      const __m256i y_lo = load(b + i);
      const __m256i y_hi = load(b + i + 32);
      __m256i lo;
      __m256i hi;
      product(p, y_lo, y_hi, lo, hi);
      const __m256i x_lo = _mm256_xor_si256(load(a + i), lo);
      const __m256i x_hi = _mm256_xor_si256(load(a + i + 32), hi);
      store(a + i, x_lo);
      store(a + i + 32, x_hi);
      store(b + i, _mm256_xor_si256(y_lo, x_lo));
      store(b + i + 32, _mm256_xor_si256(y_hi, x_hi));
    }
  }

  static void ifft_butterfly(std::uint8_t* a, std::uint8_t* b, const Prepared& p, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) {
      const __m256i x_lo = load(a + i);
      const __m256i x_hi = load(a + i + 32);
      const __m256i y_lo = _mm256_xor_si256(load(b + i), x_lo);
      const __m256i y_hi = _mm256_xor_si256(load(b + i + 32), x_hi);
      store(b + i, y_lo);
      store(b + i + 32, y_hi);
      __m256i lo;
      __m256i hi;
      product(p, y_lo, y_hi, lo, hi);
      store(a + i, _mm256_xor_si256(x_lo, lo));
      store(a + i + 32, _mm256_xor_si256(x_hi, hi));
    }
  }
};

constexpr Kernels kBaseline = make_kernels<Avx2Policy>();

// The encoder's own steps, as they were.
constexpr std::size_t kBlock = 64;
constexpr std::size_t kHalfBlock = kBlock / 2;

struct FreeAligned {
  void operator()(std::uint8_t* p) const { std::free(p); }
};
using WorkBuffer = std::unique_ptr<std::uint8_t[], FreeAligned>;

WorkBuffer allocate_work(std::size_t bytes) {
  const std::size_t size = std::max<std::size_t>(kBlock, (bytes + kBlock - 1) / kBlock * kBlock);
  auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(kBlock, size));
  if (p == nullptr) throw std::bad_alloc();
  return WorkBuffer(p);
}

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

std::size_t pow2(std::size_t n) { return std::bit_ceil(n); }

TransformArgs transform(Multipliers mul, std::uint8_t* base, std::size_t block_bytes, std::size_t n, std::size_t shift,
                        std::size_t limit) {
  return TransformArgs{base, block_bytes, n, shift, limit, field_tables().skew.data(), mul};
}

}  // namespace

const core::fec::gf16::Kernels& avx2_baseline_kernels() { return kBaseline; }

std::vector<std::vector<std::uint8_t>> avx2_baseline_encode(std::span<const std::vector<std::uint8_t>> data,
                                                            std::size_t recovery) {
  const std::size_t k = data.size();
  const std::size_t shard_bytes = data.front().size();
  const std::size_t sb = (shard_bytes + kBlock - 1) / kBlock * kBlock;
  const bool high = uses_high_rate(k, recovery);
  const std::size_t n = high ? pow2(recovery) : pow2(k);
  const std::size_t spread = high ? k : recovery;
  const std::size_t work_shards = (spread + n - 1) / n * n;
  const Kernels& kernels = kBaseline;
  const Multipliers mul{mul_tables(), nullptr};
  WorkBuffer work = allocate_work(work_shards * sb);
  for (std::size_t i = 0; i < k; ++i) load_shard(work.get() + i * sb, data[i].data(), shard_bytes);
  std::uint8_t* w = work.get();
  if (high) {
    const std::size_t chunks = (k + n - 1) / n;
    std::memset(w + k * sb, 0, (chunks * n - k) * sb);
    for (std::size_t j = 0; j < chunks; ++j) {
      std::uint8_t* chunk = w + j * n * sb;
      kernels.ifft(transform(mul, chunk, sb, n, (j + 1) * n, std::min(n, k - j * n)));
      if (j > 0) kernels.xor_into(w, chunk, n * sb);
    }
    kernels.fft(transform(mul, w, sb, n, 0, recovery));
  } else {
    std::memset(w + k * sb, 0, (n - k) * sb);
    kernels.ifft(transform(mul, w, sb, n, 0, k));
    const std::size_t chunks = (recovery + n - 1) / n;
    for (std::size_t j = chunks; j-- > 1;) {
      std::uint8_t* chunk = w + j * n * sb;
      std::memcpy(chunk, w, n * sb);
      kernels.fft(transform(mul, chunk, sb, n, (j + 1) * n, std::min(n, recovery - j * n)));
    }
    kernels.fft(transform(mul, w, sb, n, n, std::min(n, recovery)));
  }
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(recovery);
  for (std::size_t r = 0; r < recovery; ++r) out.push_back(store_shard(w + r * sb, shard_bytes));
  return out;
}

}  // namespace lumivar::bench
