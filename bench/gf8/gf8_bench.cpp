// Our GF(2^8) kernels, family by family, next to ISA-L's on the same buffers
// and coefficient (its fastest multiply-accumulate on a GFNI processor is
// ec_encode_data_update with ec_init_tables tables), and a block rebuild next
// to ISA-L applying the same decode matrix. Every peer result is checked
// against ours before it is timed.

#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>
#include <isa-l/gf_vect_mul.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/reed_solomon/gf8_codec.h"
#include "core/reed_solomon/gf8_kernels.h"
#include "core/reed_solomon/reed_solomon.h"

namespace {

using lumivar::core::fec::Shard;
using lumivar::core::fec::ShardSlot;
namespace rs = lumivar::core::reed_solomon;

// Registers its benchmarks at run time and then runs them, so which ones exist depends on the
// processor. The kernel group works on a pair of seeded buffers: our kernels go straight to the
// timed loop, while a peer first has to match bytes computed by the last listed kernel family. The
// block group starts from one seeded block with four data shards dropped and times either a whole
// rebuild or a single stage of it. Setup stays outside the timed loops unless its cost is what is
// being measured, and a mismatch or failed call marks the benchmark as skipped with an error.
constexpr std::uint8_t kCoefficient = 0x57;
// 1200 is 37 * 32 + 16, so gf_vect_mul refuses it and that one entry reports an error. 1984 (62 *
// 32) and 65536 run for every kernel.
constexpr std::size_t kSizes[] = {1200, 1984, 65536};

// The memory comes from std::aligned_alloc, which must be released with free; the delete[] that
// unique_ptr uses by default would be undefined behaviour.
struct AlignedFree {
  void operator()(std::uint8_t* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<std::uint8_t[], AlignedFree>;

// The same length and seed give the same bytes on each call, so every benchmark of one size works
// on identical input.
Buffer random_buffer(std::size_t n, std::uint32_t seed) {
  // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: 1200
  // becomes 19 * 64 = 1216, and 1984 = 31 * 64 stays. The padding past n is never filled, so
  // nothing may compare or read results there.
  Buffer b(static_cast<std::uint8_t*>(std::aligned_alloc(64, (n + 63) / 64 * 64)));
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(rng());
  return b;
}

struct Buffers {
  std::size_t len;
  Buffer in;
  Buffer out;
  // Different seeds keep the two buffers distinct. The starting bytes of out matter because the
  // multiply-accumulate runs read them as well as write them.
  explicit Buffers(std::size_t n) : len(n), in(random_buffer(n, 1)), out(random_buffer(n, 2)) {}
};

enum class Op { Mul, MulXor };

void ours(benchmark::State& state, rs::Gf8Kernels kernels, Op op, std::size_t len) {
  Buffers b(len);
  const std::span<const std::uint8_t> in(b.in.get(), len);
  const std::span<std::uint8_t> out(b.out.get(), len);
  for (auto _ : state) {
    // The operation is fixed for the whole run, so this test costs both operations the same
    // well-predicted branch in each iteration.
    if (op == Op::Mul) {
      kernels.mul(kCoefficient, in, out);
    } else {
      kernels.mul_xor(kCoefficient, in, out);
    }
    // Letting the pointer escape and then clobbering memory makes the compiler treat the output as
    // read, so it cannot drop or merge the stores of successive iterations.
    benchmark::DoNotOptimize(b.out.get());
    benchmark::ClobberMemory();
  }
  // Counts the source length once per iteration, not the bytes read plus the bytes written; the
  // peers count the same way, so the rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<std::size_t>(state.iterations()) * len));
}

// The scalar result the peer must reproduce.
std::vector<std::uint8_t> expected(Op op, const Buffers& b) {
  // Works on a copy of out, so mul_xor accumulates onto the same starting bytes the peer will see
  // and b.out stays untouched. It therefore has to run before the peer's first call.
  std::vector<std::uint8_t> want(b.out.get(), b.out.get() + b.len);
  // Relies on the order of the family list: whichever family stands last becomes the reference for
  // all the peer checks.
  const auto scalar = rs::gf8_kernel_families().back().kernels();
  const std::span<const std::uint8_t> in(b.in.get(), b.len);
  if (op == Op::Mul) {
    scalar.mul(kCoefficient, in, want);
  } else {
    scalar.mul_xor(kCoefficient, in, want);
  }
  return want;
}

// Compares want.size() bytes, so got must point to at least that many.
bool same(const std::vector<std::uint8_t>& want, const std::uint8_t* got) {
  return std::memcmp(want.data(), got, want.size()) == 0;
}

void isal_mul(benchmark::State& state, std::size_t len) {
  Buffers b(len);
  const auto want = expected(Op::Mul, b);
  unsigned char table[32];
  gf_vect_mul_init(kCoefficient, table);
  // This untimed call serves two checks: a non-zero return rejects the length, and the bytes it
  // wrote are compared below. Both returns come before the timed loop, so a refused size never
  // yields a number.
  if (gf_vect_mul(static_cast<int>(len), table, b.in.get(), b.out.get()) != 0) {
    state.SkipWithError("gf_vect_mul takes only lengths that are multiples of 32");
    return;
  }
  if (!same(want, b.out.get())) {
    state.SkipWithError("gf_vect_mul result differs");
    return;
  }
  for (auto _ : state) {
    gf_vect_mul(static_cast<int>(len), table, b.in.get(), b.out.get());
    benchmark::DoNotOptimize(b.out.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<std::size_t>(state.iterations()) * len));
}

// ISA-L's general path for a product: a dot product of one source.
void isal_dot1(benchmark::State& state, std::size_t len) {
  Buffers b(len);
  const auto want = expected(Op::Mul, b);
  unsigned char coefficient = kCoefficient;
  // ISA-L expands each coefficient to 32 bytes of tables, so one source and one output need 32 * 1
  // * 1.
  unsigned char tables[32];
  ec_init_tables(1, 1, &coefficient, tables);
  // ec_encode_data takes arrays of pointers; with one source and one output, the address of a
  // local pointer serves as an array of one.
  unsigned char* src = b.in.get();
  unsigned char* dst = b.out.get();
  ec_encode_data(static_cast<int>(len), 1, 1, tables, &src, &dst);
  if (!same(want, dst)) {
    state.SkipWithError("ec_encode_data result differs");
    return;
  }
  for (auto _ : state) {
    ec_encode_data(static_cast<int>(len), 1, 1, tables, &src, &dst);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<std::size_t>(state.iterations()) * len));
}

void isal_mad(benchmark::State& state, std::size_t len) {
  Buffers b(len);
  const auto want = expected(Op::MulXor, b);
  unsigned char table[32];
  gf_vect_mul_init(kCoefficient, table);
  // The arguments 1 and 0 mean one source in total and this one at index 0. Only this first
  // application is compared: the timed loop keeps XORing the same product into out, so after an
  // even number of applications it holds its starting bytes again.
  gf_vect_mad(static_cast<int>(len), 1, 0, table, b.in.get(), b.out.get());
  if (!same(want, b.out.get())) {
    state.SkipWithError("gf_vect_mad result differs");
    return;
  }
  for (auto _ : state) {
    gf_vect_mad(static_cast<int>(len), 1, 0, table, b.in.get(), b.out.get());
    benchmark::DoNotOptimize(b.out.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<std::size_t>(state.iterations()) * len));
}

// ISA-L's multiply-accumulate as its own coder reaches it: tables from
// ec_init_tables and ec_encode_data_update for one source, which on a GFNI
// processor takes the GFNI routine (gf_vect_mad stays on the nibble tables).
void isal_mad_update(benchmark::State& state, std::size_t len) {
  Buffers b(len);
  const auto want = expected(Op::MulXor, b);
  unsigned char coefficient = kCoefficient;
  unsigned char tables[32];
  ec_init_tables(1, 1, &coefficient, tables);
  unsigned char* dst = b.out.get();
  // The update form adds one source at a time, so the source goes in as a plain pointer while the
  // outputs are still an array of pointers.
  ec_encode_data_update(static_cast<int>(len), 1, 1, 0, tables, b.in.get(), &dst);
  if (!same(want, b.out.get())) {
    state.SkipWithError("ec_encode_data_update result differs");
    return;
  }
  for (auto _ : state) {
    ec_encode_data_update(static_cast<int>(len), 1, 1, 0, tables, b.in.get(), &dst);
    benchmark::DoNotOptimize(dst);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<std::size_t>(state.iterations()) * len));
}

// One block: 32 data + 8 recovery shards of 1984 bytes, 4 data shards lost.
struct Block {
  static constexpr std::size_t kData = 32;
  static constexpr std::size_t kRecovery = 8;
  static constexpr std::size_t kLen = 1984;
  // All four indices are below kData, so only data shards are missing, and four losses are within
  // the eight that the recovery shards can cover.
  static constexpr std::size_t kLost[4] = {3, 10, 17, 25};

  std::vector<Shard> shards;  // data then recovery
  // Copies of the shards with the lost ones emptied. The vector above stays complete and is what
  // rebuilt bytes are compared with.
  std::vector<ShardSlot> slots;

  Block() {
    std::mt19937 rng(5);
    shards.assign(kData, Shard(kLen));
    for (auto& s : shards) {
      for (auto& v : s) v = static_cast<std::uint8_t>(rng());
    }
    // Encoding has to come before the append, while shards holds exactly the 32 data shards.
    auto recovery = rs::Gf8Codec().encode(shards, kRecovery).value();
    shards.insert(shards.end(), recovery.begin(), recovery.end());
    slots.assign(shards.begin(), shards.end());
    for (std::size_t i : kLost) slots[i].reset();
  }

  // Picks the first 32 shards still present, in ascending order: the 28 surviving data shards,
  // then recovery shards 32 to 35. The order matters to callers, because column c of a decode
  // matrix belongs to the shard at position c of this list.
  std::vector<std::size_t> valid() const {
    std::vector<std::size_t> v;
    for (std::size_t i = 0; i < slots.size() && v.size() < kData; ++i) {
      if (slots[i]) v.push_back(i);
    }
    return v;
  }
};

// The receive path's form: the shards stay where they are and only the lost
// ones are written.
void ours_rebuild_missing(benchmark::State& state) {
  Block block;
  const rs::Gf8Codec codec;
  std::vector<const std::uint8_t*> present;
  // A null pointer marks a lost shard, and the position in the list is the shard's index.
  for (const auto& slot : block.slots) present.push_back(slot ? slot->data() : nullptr);
  std::vector<Shard> out(Block::kData, Shard(Block::kLen));
  std::vector<std::uint8_t*> rebuilt;
  // These pointers lead into the vectors of out, so out must not be resized or reassigned while
  // they are in use.
  for (auto& o : out) rebuilt.push_back(o.data());
  const lumivar::core::fec::BlockShards shards{
      .data = Block::kData, .recovery = Block::kRecovery, .shard_bytes = Block::kLen, .shards = present, .rebuilt = rebuilt};
  for (auto _ : state) {
    if (!codec.rebuild_missing(shards)) {
      state.SkipWithError("rebuild failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Compared once after the loop, which keeps the comparison out of the timing.
  if (out[Block::kLost[0]] != block.shards[Block::kLost[0]]) state.SkipWithError("rebuilt other bytes");
  // The rate counts all the data of the block, 32 * 1984 = 63488 bytes per iteration, and not just
  // the 7936 bytes rebuilt. The other block benchmarks that report a rate use the same measure.
  state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<std::size_t>(state.iterations()) * Block::kData * Block::kLen));
}

void ours_reconstruct(benchmark::State& state) {
  Block block;
  const rs::Gf8Codec codec;
  for (auto _ : state) {
    auto out = codec.reconstruct(Block::kData, Block::kRecovery, block.slots);
    // This comparison of one 1984-byte shard runs inside the timed loop and is part of the
    // reported time.
    if (!out || (*out)[Block::kLost[0]] != block.shards[Block::kLost[0]]) {
      state.SkipWithError("reconstruct failed");
      return;
    }
    benchmark::DoNotOptimize(out->data());
    // Empties the four slots again, so each iteration starts from the same loss whatever the call
    // left in them.
    for (std::size_t i : Block::kLost) block.slots[i].reset();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<std::size_t>(state.iterations()) * Block::kData * Block::kLen));
}

// The coder alone, without the codec's copies of the data shards.
void ours_reconstruct_data(benchmark::State& state, bool cached) {
  Block block;
  auto coder = rs::ReedSolomon::create(Block::kData, Block::kRecovery).value();
  for (auto _ : state) {
    // A new coder drops anything the previous one kept between calls, so the uncached run pays for
    // construction and the decode matrix every time. The cached run keeps the coder built above
    // the loop.
    if (!cached) coder = rs::ReedSolomon::create(Block::kData, Block::kRecovery).value();
    if (!coder.reconstruct_data(block.slots)) {
      state.SkipWithError("reconstruct_data failed");
      return;
    }
    benchmark::DoNotOptimize(block.slots.data());
    // The rebuilt shards are left in the slots themselves; without this reset the next iteration
    // would find nothing missing.
    for (std::size_t i : Block::kLost) block.slots[i].reset();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<std::size_t>(state.iterations()) * Block::kData * Block::kLen));
}

// Only the coding of the four lost shards from the 32 valid ones, with the
// decode rows ready: what isal:ec_encode_data times.
void ours_code(benchmark::State& state) {
  Block block;
  const auto coder = rs::ReedSolomon::create(Block::kData, Block::kRecovery).value();
  const auto valid = block.valid();
  const std::vector<std::size_t> missing(std::begin(Block::kLost), std::end(Block::kLost));
  const auto decode = coder.decode_matrix(valid, missing).value();
  std::vector<std::span<const std::uint8_t>> rows;
  std::vector<std::span<const std::uint8_t>> inputs;
  std::vector<Shard> outputs(4, Shard(Block::kLen));
  std::vector<std::span<std::uint8_t>> outs;
  // Rows are looked up by shard index, and row, output and missing shard share one position:
  // rows[1] and outs[1] belong to shard 10. The spans point into decode, which must outlive the
  // loop.
  for (std::size_t k : missing) rows.push_back(decode.row(k));
  // Inputs follow the order of valid, the order of the decode matrix's columns; any other order
  // would give wrong bytes.
  for (std::size_t i : valid) inputs.emplace_back(*block.slots[i]);
  for (auto& o : outputs) outs.emplace_back(o);
  for (auto _ : state) {
    rs::code_slices(coder.kernels(), rows, inputs, outs);
    benchmark::DoNotOptimize(outputs.data());
    benchmark::ClobberMemory();
  }
  if (outputs[0] != block.shards[missing[0]]) state.SkipWithError("coded other bytes");
  state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<std::size_t>(state.iterations()) * Block::kData * Block::kLen));
}

void ours_decode_matrix(benchmark::State& state) {
  Block block;
  const auto valid = block.valid();
  std::vector<std::size_t> missing(std::begin(Block::kLost), std::end(Block::kLost));
  for (auto _ : state) {
    // Built anew in each iteration so that no matrix from an earlier one can be reused; the time
    // therefore includes constructing the coder. No byte count is set, so this benchmark reports
    // time only.
    auto coder = rs::ReedSolomon::create(Block::kData, Block::kRecovery).value();
    auto m = coder.decode_matrix(valid, missing);
    benchmark::DoNotOptimize(m);
  }
}

// ISA-L applying our decode matrix's rows for the lost shards. With
// `with_inversion` the timing also holds ISA-L inverting the sub-matrix and
// expanding its tables, the part our codec does on every call.
void isal_reconstruct(benchmark::State& state, bool with_inversion) {
  Block block;
  const auto coder = rs::ReedSolomon::create(Block::kData, Block::kRecovery).value();
  const auto valid = block.valid();
  const std::vector<std::size_t> missing(std::begin(Block::kLost), std::end(Block::kLost));
  // Adds the recovery shards that valid left out, giving 3, 10, 17, 25, 36, 37, 38, 39. Together
  // with valid this names all 40 shards; only the rows of the first four are used below.
  std::vector<std::size_t> missing_all = missing;
  for (std::size_t i = Block::kData; i < Block::kData + Block::kRecovery; ++i) {
    if (std::find(valid.begin(), valid.end(), i) == valid.end()) missing_all.push_back(i);
  }
  const auto decode = coder.decode_matrix(valid, missing_all).value();

  // The coder's matrix reduced to the rows of the valid shards. Multiplying it by the data gives
  // those shards, so row i of its inverse gives data shard i back from them.
  std::vector<unsigned char> sub(Block::kData * Block::kData);
  for (std::size_t r = 0; r < Block::kData; ++r) {
    for (std::size_t c = 0; c < Block::kData; ++c) sub[r * Block::kData + c] = coder.matrix().at(valid[r], c);
  }
  std::vector<unsigned char> rows(4 * Block::kData);
  for (std::size_t k = 0; k < 4; ++k) {
    for (std::size_t c = 0; c < Block::kData; ++c) rows[k * Block::kData + c] = decode.at(missing[k], c);
  }
  // 32 table bytes for each of the 4 * 32 coefficients, 4096 in all.
  std::vector<unsigned char> tables(32 * 4 * Block::kData);
  ec_init_tables(Block::kData, 4, rows.data(), tables.data());

  std::vector<unsigned char*> src;
  for (std::size_t i : valid) src.push_back(block.slots[i]->data());
  std::vector<Shard> outputs(4, Shard(Block::kLen));
  std::vector<unsigned char*> dst;
  for (auto& o : outputs) dst.push_back(o.data());
  // An untimed run that checks all four rebuilt shards before any timing starts.
  ec_encode_data(Block::kLen, Block::kData, 4, tables.data(), src.data(), dst.data());
  for (std::size_t k = 0; k < 4; ++k) {
    if (outputs[k] != block.shards[missing[k]]) {
      state.SkipWithError("ISA-L rebuilt other bytes");
      return;
    }
  }
  std::vector<unsigned char> inverse(Block::kData * Block::kData);
  std::vector<unsigned char> scratch(sub.size());
  for (auto _ : state) {
    if (with_inversion) {
      // gf_invert_matrix overwrites its input, so each iteration inverts a fresh copy of sub; the
      // copy is timed too.
      scratch = sub;
      gf_invert_matrix(scratch.data(), inverse.data(), Block::kData);
      for (std::size_t k = 0; k < 4; ++k) {
        // Packs the inverse's rows for the lost shards together: for k = 1, bytes 320 to 351 (row
        // 10) go to bytes 32 to 63. The tables must be expanded after this, since they are built
        // from rows.
        std::memcpy(&rows[k * Block::kData], &inverse[missing[k] * Block::kData], Block::kData);
      }
      ec_init_tables(Block::kData, 4, rows.data(), tables.data());
    }
    ec_encode_data(Block::kLen, Block::kData, 4, tables.data(), src.data(), dst.data());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<std::size_t>(state.iterations()) * Block::kData * Block::kLen));
}

void register_all() {
  for (std::size_t len : kSizes) {
    const std::string size = std::to_string(len);
    for (const auto& family : rs::gf8_kernel_families()) {
      // Running a family the processor lacks would end the program with an illegal instruction, so
      // it gets no entry at all.
      if (!family.cpu_has()) continue;
      const std::string name(family.name);
      benchmark::RegisterBenchmark("mul/" + size + "/ours:" + name, ours, family.kernels(), Op::Mul, len);
      benchmark::RegisterBenchmark("mul_xor/" + size + "/ours:" + name, ours, family.kernels(), Op::MulXor, len);
    }
    // Times whatever kernels the selection function returns on this machine, beside the families
    // listed by name.
    benchmark::RegisterBenchmark("mul/" + size + "/ours:selected", ours, rs::select_gf8_kernels(), Op::Mul, len);
    benchmark::RegisterBenchmark("mul_xor/" + size + "/ours:selected", ours, rs::select_gf8_kernels(), Op::MulXor,
                                 len);
    benchmark::RegisterBenchmark("mul/" + size + "/isal:gf_vect_mul", isal_mul, len);
    benchmark::RegisterBenchmark("mul/" + size + "/isal:ec_encode_data", isal_dot1, len);
    benchmark::RegisterBenchmark("mul_xor/" + size + "/isal:gf_vect_mad", isal_mad, len);
    benchmark::RegisterBenchmark("mul_xor/" + size + "/isal:ec_encode_data_update", isal_mad_update, len);
  }
  // The name spells out the block: 32 data and 8 recovery shards of 1984 bytes, 4 lost. It is a
  // literal, so it has to be changed along with the constants in Block.
  benchmark::RegisterBenchmark("reconstruct/32+8x1984-4/ours:Gf8Codec", ours_reconstruct);
  benchmark::RegisterBenchmark("reconstruct/32+8x1984-4/ours:rebuild_missing", ours_rebuild_missing);
  benchmark::RegisterBenchmark("reconstruct/32+8x1984-4/ours:ReedSolomon-fresh", ours_reconstruct_data, false);
  benchmark::RegisterBenchmark("reconstruct/32+8x1984-4/ours:ReedSolomon-cached", ours_reconstruct_data, true);
  benchmark::RegisterBenchmark("reconstruct/32+8x1984-4/ours:decode_matrix", ours_decode_matrix);
  benchmark::RegisterBenchmark("reconstruct/32+8x1984-4/ours:code_slices", ours_code);
  benchmark::RegisterBenchmark("reconstruct/32+8x1984-4/isal:ec_encode_data", isal_reconstruct, false);
  benchmark::RegisterBenchmark("reconstruct/32+8x1984-4/isal:invert+ec_encode_data", isal_reconstruct, true);
}

}  // namespace

int main(int argc, char** argv) {
  // Registration has to come before the run, which only sees benchmarks already registered and
  // applies the command line's filter to their names.
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
