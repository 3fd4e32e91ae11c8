// Encode and reconstruct throughput of the GF(2^16) engine at every SIMD
// level this CPU runs, beside a memcpy of the same bytes as the floor.
// Throughput counts (data + recovery) x shard bytes per operation.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/fec/gf16/gf16_engine.h"
#include "core/fec/gf16_codec.h"

namespace {

using lumivar::core::fec::Gf16Codec;
using lumivar::core::fec::Shard;
using lumivar::core::fec::ShardSlot;
namespace gf16 = lumivar::core::fec::gf16;

struct Shape {
  std::size_t data;
  std::size_t recovery;
  std::size_t bytes;
};

constexpr Shape kShapes[] = {{32, 32, 1024}, {100, 28, 1200}, {1000, 1000, 1024}};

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
  state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<std::size_t>(state.iterations()) * (s.data + s.recovery) * s.bytes));
  state.counters["MiB/s"] = benchmark::Counter(bytes / (1024.0 * 1024.0), benchmark::Counter::kIsIterationInvariantRate);
}

std::vector<Shard> encode(const std::vector<Shard>& data, std::size_t recovery, gf16::SimdLevel level) {
  auto enc = gf16::Encoder::create(data.size(), recovery, data.front().size(), level);
  for (const auto& d : data) (void)enc->add_original(d);
  return std::move(*enc->encode());
}

void bm_memcpy(benchmark::State& state, Shape s) {
  const auto src = random_shards(s.data + s.recovery, s.bytes);
  std::vector<Shard> dst(src.size(), Shard(s.bytes));
  for (auto _ : state) {
    for (std::size_t i = 0; i < src.size(); ++i) std::memcpy(dst[i].data(), src[i].data(), s.bytes);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  set_rate(state, s);
}

void bm_encode(benchmark::State& state, Shape s, gf16::SimdLevel level) {
  const auto data = random_shards(s.data, s.bytes);
  for (auto _ : state) {
    auto out = encode(data, s.recovery, level);
    benchmark::DoNotOptimize(out.data());
  }
  set_rate(state, s);
}

// Loses `lost` data shards spread over the block; every recovery shard arrives.
void bm_decode(benchmark::State& state, Shape s, gf16::SimdLevel level, std::size_t lost) {
  const auto data = random_shards(s.data, s.bytes);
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

std::string shape_name(const Shape& s) {
  return std::to_string(s.data) + ":" + std::to_string(s.recovery) + "x" + std::to_string(s.bytes);
}

const bool registered = [] {
  const gf16::SimdLevel levels[] = {gf16::SimdLevel::Scalar, gf16::SimdLevel::Ssse3, gf16::SimdLevel::Avx2,
                                    gf16::SimdLevel::Avx512, gf16::SimdLevel::Avx512Gfni};
  for (const Shape& s : kShapes) {
    const std::string name = shape_name(s);
    const std::size_t most = std::min(s.data, s.recovery);
    benchmark::RegisterBenchmark(("memcpy/" + name).c_str(), bm_memcpy, s);
    for (auto level : levels) {
      if (!gf16::simd_level_supported(level)) continue;
      const std::string lv = gf16::simd_level_name(level);
      benchmark::RegisterBenchmark(("encode/" + name + "/" + lv).c_str(), bm_encode, s, level);
      benchmark::RegisterBenchmark(("decode_1/" + name + "/" + lv).c_str(), bm_decode, s, level, 1);
      benchmark::RegisterBenchmark(("decode_" + std::to_string(most) + "/" + name + "/" + lv).c_str(), bm_decode, s,
                                   level, most);
    }
    benchmark::RegisterBenchmark(("reconstruct_1/" + name + "/codec").c_str(), bm_reconstruct, s, 1);
    benchmark::RegisterBenchmark(("reconstruct_" + std::to_string(most) + "/" + name + "/codec").c_str(),
                                 bm_reconstruct, s, most);
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
