// Encode and reconstruct throughput of the GF(2^16) engine at every SIMD
// level this CPU runs, beside a memcpy of the same bytes as the floor, and
// the AVX2 encode beside the AVX2 transforms as they were before their
// rework (avx2-baseline), same engine, same run. Throughput counts
// (data + recovery) x shard bytes per operation; the time column is the
// time of one encode or decode.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/fec/gf16/gf16_engine.h"
#include "core/fec/gf16_codec.h"

#if defined(LUMIVAR_BENCH_AVX2_BASELINE)
#include "bench/gf16/avx2_baseline.h"
#endif

namespace {

using lumivar::core::fec::Gf16Codec;
using lumivar::core::fec::Shard;
using lumivar::core::fec::ShardSlot;
namespace gf16 = lumivar::core::fec::gf16;

// One block layout: how many data and recovery shards it has and the length of each shard. The
// benchmarks take it by value, so each registration keeps its own copy.
struct Shape {
  std::size_t data;
  std::size_t recovery;
  std::size_t bytes;
};

// 1024 bytes is a whole number of 64-byte blocks (16), while 1200 is 18 blocks and a 48-byte tail,
// so the middle shape also runs the partial-block path.
constexpr Shape kShapes[] = {{32, 32, 1024}, {100, 28, 1200}, {1000, 1000, 1024}};

// The seed depends on nothing but the two arguments, so a shape gets the same bytes in every
// benchmark and every run; 32 shards of 1024 bytes seed with 33024.
std::vector<Shard> random_shards(std::size_t count, std::size_t bytes) {
  std::mt19937 rng(static_cast<std::uint32_t>(count * 1000 + bytes));
  std::vector<Shard> out(count, Shard(bytes));
  for (auto& s : out) {
    for (auto& b : s) b = static_cast<std::uint8_t>(rng());
  }
  return out;
}

void set_rate(benchmark::State& state, const Shape& s) {
  const double bytes = static_cast<double>((s.data + s.recovery) * s.bytes);
  // This call wants the total over the whole run, hence the factor of iterations; the counter
  // below takes the bytes of one iteration and lets the library scale them. For 32:32x1024 that is
  // 64 x 1024 = 65536 bytes, or 0.0625 MiB per iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<std::size_t>(state.iterations()) * (s.data + s.recovery) * s.bytes));
  state.counters["MiB/s"] = benchmark::Counter(bytes / (1024.0 * 1024.0), benchmark::Counter::kIsIterationInvariantRate);
}

// Encodes through the engine one shard at a time, in index order, and moves the recovery shards
// out. `data` must not be empty and its shards must be equally long, since the first one sets the
// length for the encoder. The other benchmarks call it with Scalar to make their reference
// recovery shards.
std::vector<Shard> encode(const std::vector<Shard>& data, std::size_t recovery, gf16::SimdLevel level) {
  auto enc = gf16::Encoder::create(data.size(), recovery, data.front().size(), level);
  for (const auto& d : data) (void)enc->add_original(d);
  return std::move(*enc->encode());
}

void bm_memcpy(benchmark::State& state, Shape s) {
  // Copies data plus recovery shards, the same byte count that set_rate credits, so the MiB/s
  // figures compare directly with those of the encoders.
  const auto src = random_shards(s.data + s.recovery, s.bytes);
  std::vector<Shard> dst(src.size(), Shard(s.bytes));
  for (auto _ : state) {
    for (std::size_t i = 0; i < src.size(); ++i) std::memcpy(dst[i].data(), src[i].data(), s.bytes);
    // Nothing reads dst afterwards; these two calls make the compiler treat the copies as
    // observed, so it cannot drop them.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  set_rate(state, s);
}

void bm_encode(benchmark::State& state, Shape s, gf16::SimdLevel level) {
  const auto data = random_shards(s.data, s.bytes);
  for (auto _ : state) {
    // The encoder is created and the output freed inside the loop, so the time covers set-up and
    // allocation as well as the transforms.
    auto out = encode(data, s.recovery, level);
    benchmark::DoNotOptimize(out.data());
  }
  set_rate(state, s);
}

#if defined(LUMIVAR_BENCH_AVX2_BASELINE)
// The AVX2 encode against the baseline, one of each per iteration so that
// the shared machine's drift hits both alike: the best time of each and the
// median of the pairs' ratios. `today` is the baseline encode as a whole
// (its own encoder, copies out included); otherwise the baseline transforms
// run in the engine's encoder, which then measures the transforms alone.
// Ours hands the data shards over at once (encode_from, which reads them in
// the first transform pass) and leaves the recovery shards in the encoder,
// as a caller that sends them takes them.
void bm_encode_vs_baseline(benchmark::State& state, Shape s, bool today) {
  const auto data = random_shards(s.data, s.bytes);
  const auto& ours = gf16::kernels_for(gf16::SimdLevel::Avx2);
  const auto& old_kernels = lumivar::bench::avx2_baseline_kernels();
  // The views point into `data`, which stays unchanged and alive for the whole benchmark; building
  // them here keeps that work out of the timed part.
  const std::vector<std::span<const std::uint8_t>> views(data.begin(), data.end());
  // Returns the encoder itself, because the recovery shards stay inside it and are read through
  // recovery(r). Both kernel sets go through this one path, so they differ in nothing but the
  // transforms.
  auto engine = [&](const gf16::Kernels& kernels) {
    auto enc = gf16::Encoder::create(data.size(), s.recovery, s.bytes, kernels);
    (void)enc->encode_from(views);
    return std::move(*enc);
  };
  auto copy_out = [&](const gf16::Encoder& enc) {
    std::vector<Shard> out;
    for (std::size_t r = 0; r < s.recovery; ++r) out.emplace_back(enc.recovery(r).begin(), enc.recovery(r).end());
    return out;
  };
  // The scalar encode is the reference: all three ways must reproduce it byte for byte before
  // anything is timed. On a mismatch the error makes the loop below run zero times.
  const auto want = encode(data, s.recovery, gf16::SimdLevel::Scalar);
  if (copy_out(engine(ours)) != want || copy_out(engine(old_kernels)) != want ||
      lumivar::bench::avx2_baseline_encode(data, s.recovery) != want) {
    state.SkipWithError("an encode gives other bytes");
  }
  using Clock = std::chrono::steady_clock;
  double best_ours = 1e9, best_base = 1e9;
  std::vector<double> ratios;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    {
      // The inner scope destroys the encoder before t1 is read, so freeing its memory counts as
      // part of our time, just as b's release falls before t2.
      auto a = engine(ours);
      benchmark::DoNotOptimize(a.recovery(0).data());
    }
    const auto t1 = Clock::now();
    if (today) {
      auto b = lumivar::bench::avx2_baseline_encode(data, s.recovery);
      benchmark::DoNotOptimize(b.data());
    } else {
      auto b = engine(old_kernels);
      benchmark::DoNotOptimize(b.recovery(0).data());
    }
    const auto t2 = Clock::now();
    const double o = std::chrono::duration<double, std::micro>(t1 - t0).count();
    const double p = std::chrono::duration<double, std::micro>(t2 - t1).count();
    best_ours = std::min(best_ours, o);
    best_base = std::min(best_base, p);
    // Above 1 means ours was faster: 75 us for the baseline against 50 us for ours gives 1.5.
    ratios.push_back(p / o);
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["avx2_us"] = best_ours;
  state.counters["baseline_us"] = best_base;
  state.counters["speedup_best"] = best_base / best_ours;
  // Upper median: with 200 pairs this is index 100 of the sorted ratios. The empty case arises
  // when the check above skipped the loop.
  state.counters["speedup_median"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
}

// Decoding `lost` data shards with the AVX2 transforms against the same
// decode on the baseline transforms, alternating as above.
void bm_decode_vs_baseline(benchmark::State& state, Shape s, std::size_t lost) {
  const auto data = random_shards(s.data, s.bytes);
  const auto recovery = encode(data, s.recovery, gf16::SimdLevel::Scalar);
  std::vector<bool> missing(s.data, false);
  // Starts in the middle and steps by data / lost, wrapping round. With 100 data shards and 28
  // lost, the indices run 50, 53, 57 and so on up to 46. They are distinct as long as lost is no
  // more than s.data, so exactly `lost` shards go missing.
  for (std::size_t k = 0; k < lost; ++k) missing[(s.data / 2 + k * s.data / lost) % s.data] = true;
  // Does a whole decode with a fresh decoder: the surviving data shards under their own indices,
  // then all recovery shards. Creating and filling the decoder is therefore timed along with the
  // transforms.
  auto run = [&](const gf16::Kernels& kernels) {
    auto dec = gf16::Decoder::create(s.data, s.recovery, s.bytes, kernels);
    for (std::size_t i = 0; i < s.data; ++i) {
      if (!missing[i]) (void)dec->add_original(i, data[i]);
    }
    for (std::size_t r = 0; r < s.recovery; ++r) (void)dec->add_recovery(r, recovery[r]);
    return std::move(*dec->decode());
  };
  const auto& ours = gf16::kernels_for(gf16::SimdLevel::Avx2);
  const auto& old_kernels = lumivar::bench::avx2_baseline_kernels();
  // Compares the two kernel sets with each other once, before timing; a difference skips the loop.
  if (run(ours) != run(old_kernels)) state.SkipWithError("the decodes differ");
  using Clock = std::chrono::steady_clock;
  double best_ours = 1e9, best_base = 1e9;
  std::vector<double> ratios;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Unlike in the encode comparison, both results live to the end of the iteration, so freeing
    // them falls outside both measured intervals.
    auto a = run(ours);
    const auto t1 = Clock::now();
    auto b = run(old_kernels);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
    const double o = std::chrono::duration<double, std::micro>(t1 - t0).count();
    const double p = std::chrono::duration<double, std::micro>(t2 - t1).count();
    best_ours = std::min(best_ours, o);
    best_base = std::min(best_base, p);
    ratios.push_back(p / o);
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["avx2_us"] = best_ours;
  state.counters["baseline_us"] = best_base;
  state.counters["speedup_best"] = best_base / best_ours;
  state.counters["speedup_median"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
}
#endif

// Loses `lost` data shards spread over the block; every recovery shard arrives.
void bm_decode(benchmark::State& state, Shape s, gf16::SimdLevel level, std::size_t lost) {
  const auto data = random_shards(s.data, s.bytes);
  // Made with the scalar kernels whatever `level` is, so every level decodes the same input and
  // only the decoder varies.
  const auto recovery = encode(data, s.recovery, gf16::SimdLevel::Scalar);
  std::vector<bool> missing(s.data, false);
  for (std::size_t k = 0; k < lost; ++k) missing[(s.data / 2 + k * s.data / lost) % s.data] = true;
  for (auto _ : state) {
    auto dec = gf16::Decoder::create(s.data, s.recovery, s.bytes, level);
    for (std::size_t i = 0; i < s.data; ++i) {
      if (!missing[i]) (void)dec->add_original(i, data[i]);
    }
    for (std::size_t r = 0; r < s.recovery; ++r) (void)dec->add_recovery(r, recovery[r]);
    auto out = dec->decode();
    benchmark::DoNotOptimize(out->data());
  }
  // Repeats the decode once outside the timed loop and looks at the lost positions alone: each
  // must be filled and equal to the original shard.
  const auto check = [&] {
    auto dec = gf16::Decoder::create(s.data, s.recovery, s.bytes, level);
    for (std::size_t i = 0; i < s.data; ++i) {
      if (!missing[i]) (void)dec->add_original(i, data[i]);
    }
    for (std::size_t r = 0; r < s.recovery; ++r) (void)dec->add_recovery(r, recovery[r]);
    auto out = dec->decode();
    for (std::size_t i = 0; i < s.data; ++i) {
      if (missing[i] && (!(*out)[i] || *(*out)[i] != data[i])) return false;
    }
    return true;
  };
  if (!check()) state.SkipWithError("decode gave wrong bytes");
  set_rate(state, s);
}

// The codec as the receive path calls it: slots in, data shards out.
void bm_reconstruct(benchmark::State& state, Shape s, std::size_t lost) {
  const auto data = random_shards(s.data, s.bytes);
  const auto recovery = encode(data, s.recovery, gf16::SimdLevel::Scalar);
  std::vector<ShardSlot> slots;
  // Slot order is part of the call: data shards first, then recovery shards, so recovery shard r
  // sits at s.data + r. The losses below empty slots in the data part only.
  for (const auto& d : data) slots.emplace_back(d);
  for (const auto& r : recovery) slots.emplace_back(r);
  for (std::size_t k = 0; k < lost; ++k) slots[(s.data / 2 + k * s.data / lost) % s.data].reset();
  const Gf16Codec codec;
  for (auto _ : state) {
    auto out = codec.reconstruct(s.data, s.recovery, slots);
    benchmark::DoNotOptimize(out->data());
  }
  set_rate(state, s);
}

// For example 32:32x1024, meaning data:recovery x bytes; it becomes part of each benchmark's name
// and so can be used in a filter.
std::string shape_name(const Shape& s) {
  return std::to_string(s.data) + ":" + std::to_string(s.recovery) + "x" + std::to_string(s.bytes);
}

// Initialising this constant runs the lambda before main starts, so every benchmark is registered
// by the time the library looks for them. The value itself carries no information.
const bool registered = [] {
  const gf16::SimdLevel levels[] = {gf16::SimdLevel::Scalar, gf16::SimdLevel::Ssse3, gf16::SimdLevel::Avx2,
                                    gf16::SimdLevel::Avx512, gf16::SimdLevel::Avx512Gfni};
  for (const Shape& s : kShapes) {
    const std::string name = shape_name(s);
    // The heaviest loss tried: recovery shards can replace no more data shards than there are of
    // them, and no more than s.data can be lost. 100:28 gives 28; 32:32 gives 32, where all the
    // data is lost.
    const std::size_t most = std::min(s.data, s.recovery);
    benchmark::RegisterBenchmark(("memcpy/" + name).c_str(), bm_memcpy, s);
    for (auto level : levels) {
      // A level this CPU lacks is left out, as its instructions could not run here. The AVX2
      // comparisons below sit behind the same test.
      if (!gf16::simd_level_supported(level)) continue;
      const std::string lv = gf16::simd_level_name(level);
      benchmark::RegisterBenchmark(("encode/" + name + "/" + lv).c_str(), bm_encode, s, level);
#if defined(LUMIVAR_BENCH_AVX2_BASELINE)
      if (level == gf16::SimdLevel::Avx2) {
        // The fixed iteration count is also the number of pairs behind the best times and the
        // median: 200 for the 1000-shard shape, 3000 for the smaller ones.
        benchmark::RegisterBenchmark(("encode/" + name + "/avx2-vs-today").c_str(), bm_encode_vs_baseline, s, true)
            ->Iterations(s.data >= 1000 ? 200 : 3000);
        benchmark::RegisterBenchmark(("encode/" + name + "/avx2-vs-baseline-transforms").c_str(),
                                     bm_encode_vs_baseline, s, false)
            ->Iterations(s.data >= 1000 ? 200 : 3000);
        benchmark::RegisterBenchmark(("decode_1/" + name + "/avx2-vs-baseline-transforms").c_str(),
                                     bm_decode_vs_baseline, s, 1)
            ->Iterations(s.data >= 1000 ? 200 : 2000);
        benchmark::RegisterBenchmark(("decode_" + std::to_string(most) + "/" + name + "/avx2-vs-baseline-transforms").c_str(),
                                     bm_decode_vs_baseline, s, most)
            ->Iterations(s.data >= 1000 ? 50 : 1000);
      }
#endif
      benchmark::RegisterBenchmark(("decode_1/" + name + "/" + lv).c_str(), bm_decode, s, level, 1);
      benchmark::RegisterBenchmark(("decode_" + std::to_string(most) + "/" + name + "/" + lv).c_str(), bm_decode, s,
                                   level, most);
    }
    // Registered once per shape, outside the level loop, because the codec is given no SIMD level.
    benchmark::RegisterBenchmark(("reconstruct_1/" + name + "/codec").c_str(), bm_reconstruct, s, 1);
    benchmark::RegisterBenchmark(("reconstruct_" + std::to_string(most) + "/" + name + "/codec").c_str(),
                                 bm_reconstruct, s, most);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
