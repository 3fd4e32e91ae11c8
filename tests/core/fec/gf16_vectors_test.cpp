// Checks the engine against vector files made with the host's library: the
// shared default file and any file named by LUMIVAR_GF16_VECTORS.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "core/fec/gf16/gf16_engine.h"
#include "core/fec/gf16/gf16_tables.h"
#include "core/fec/gf16_codec.h"
#include "tests/core/fec/gf16_test_support.h"

namespace lumivar::core::fec {
namespace {

using nlohmann::json;
using testing::formula_shards;
using testing::hex;
using testing::sha256_hex;

// The directory macro has to be a string literal, because it is joined to the path at compile
// time.
constexpr const char* kDefaultVectors = LUMIVAR_SHARED_DIR "/interop/gf16-vectors.json";

std::vector<std::string> vector_files() {
  std::vector<std::string> files{kDefaultVectors};
  // The extra file is checked in addition to the default one. A variable that is set but empty
  // counts as unset.
  if (const char* extra = std::getenv("LUMIVAR_GF16_VECTORS"); extra != nullptr && *extra != '\0') {
    files.emplace_back(extra);
  }
  return files;
}

json load(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot open " << path;
    return json();
  }
  // With exceptions off, malformed text gives a discarded value, and a file that can't be opened
  // gives null above. Neither is an object, so the caller's is_object check stops both.
  return json::parse(in, nullptr, /*allow_exceptions=*/false);
}

// EXPECT_EQ that also tells the caller whether it held.
bool same_text(const std::string& got, const json& want, const std::string& what) {
  const std::string expected = want.get<std::string>();
  EXPECT_EQ(got, expected) << what;
  return got == expected;
}

// An empty list stands for any refusal. It can't equal a real encoding of one or more recovery
// shards, so the caller needs only a comparison. `data` must not be empty, since the shard length
// is read from its first shard.
std::vector<Shard> encode_with(gf16::SimdLevel level, const std::vector<Shard>& data, std::size_t recovery) {
  auto enc = gf16::Encoder::create(data.size(), recovery, data.front().size(), level);
  if (!enc) return {};
  for (const auto& s : data) {
    if (!enc->add_original(s)) return {};
  }
  auto out = enc->encode();
  return out ? std::move(*out) : std::vector<Shard>{};
}

// The recovery shards as the vector states them, compared in full or by hash.
bool recovery_matches(const json& config, const std::vector<Shard>& recovery) {
  const std::size_t r = config.at("recovery_count");
  if (recovery.size() != r) {
    ADD_FAILURE() << "got " << recovery.size() << " recovery shards";
    return false;
  }
  bool ok = true;
  Shard all;
  for (std::size_t i = 0; i < r; ++i) {
    all.insert(all.end(), recovery[i].begin(), recovery[i].end());
    const std::string what = "recovery shard " + std::to_string(i);
    if (config.contains("recovery_hex")) {
      // The comparison stands before `ok` so that it runs even after an earlier mismatch. The
      // other way round, && would skip it and only the first bad shard would be reported.
      ok = same_text(hex(recovery[i]), config["recovery_hex"][i], what) && ok;
    } else {
      // A shard shorter than 32 bytes is taken whole, because asking a span for more than it holds
      // is undefined.
      const auto head = std::span(recovery[i]).first(std::min<std::size_t>(32, recovery[i].size()));
      ok = same_text(hex(head), config["recovery_first32_hex"][i], what) && ok;
      ok = same_text(sha256_hex(recovery[i]), config["recovery_sha256"][i], what) && ok;
    }
  }
  // Covers the shards joined in index order.
  return same_text(sha256_hex(all), config.at("all_recovery_sha256"), "all recovery shards") && ok;
}

// The pointer leads into `file` and is good only as long as that object lives unchanged; null
// means that no config has these counts and this length.
const json* find_config(const json& file, std::size_t k, std::size_t r, std::size_t bytes) {
  for (const auto& c : file.at("configs")) {
    if (c.at("data_count") == k && c.at("recovery_count") == r && c.at("shard_bytes") == bytes) return &c;
  }
  return nullptr;
}

bool check_tables(const json& tables) {
  const auto& t = gf16::field_tables();
  const std::uint16_t* walsh = gf16::walsh_of_log(16);
  bool ok = same_text(sha256_hex(std::span<const std::uint16_t>(t.log)), tables.at("log_sha256"), "log");
  ok = same_text(sha256_hex(std::span<const std::uint16_t>(t.exp)), tables.at("exp_sha256"), "exp") && ok;
  ok = same_text(sha256_hex(std::span<const std::uint16_t>(t.skew)), tables.at("skew_sha256"), "skew") && ok;
  // This table comes as a bare pointer, so its length has to be given here.
  ok = same_text(sha256_hex(std::span<const std::uint16_t>(walsh, gf16::kFieldSize)), tables.at("log_walsh_sha256"),
                 "log walsh") && ok;
  return ok;
}

struct Tally {
  std::size_t passed = 0;
  std::size_t total = 0;
  void add(bool ok) {
    ++total;
    if (ok) ++passed;
  }
};

bool check_config(const json& config) {
  SCOPED_TRACE(config.at("name").get<std::string>());
  const std::size_t k = config.at("data_count");
  const std::size_t r = config.at("recovery_count");
  const std::size_t bytes = config.at("shard_bytes");
  EXPECT_EQ(gf16::uses_high_rate(k, r), config.at("variant") == "high");
  // The hashes in the file belong to this formula's bytes, so random data can't be used here.
  const auto data = formula_shards(k, bytes);
  const auto encoded = Gf16Codec().encode(data, r);
  if (!encoded) {
    ADD_FAILURE() << encoded.error().debug();
    return false;
  }
  bool ok = recovery_matches(config, *encoded);
  // The levels are compared with the codec's output, which was just checked against the file, so
  // the file's hashes cover each level too.
  for (auto level : testing::supported_levels()) {
    const bool same = encode_with(level, data, r) == *encoded;
    EXPECT_TRUE(same) << gf16::simd_level_name(level);
    ok = ok && same;
  }

  // Random loss of up to the recovery count, over data and recovery alike.
  std::mt19937 rng(static_cast<std::uint32_t>(k * 7919 + r * 31 + bytes));
  for (int round = 0; round < 4; ++round) {
    std::vector<ShardSlot> slots;
    for (const auto& s : data) slots.emplace_back(s);
    for (const auto& s : *encoded) slots.emplace_back(s);
    std::vector<std::size_t> order(k + r);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    // Round 0 loses as many shards as the code can bear, the later rounds anything from 1 to that
    // number. The range 1 to r needs at least one recovery shard.
    const std::size_t lost = round == 0 ? r : std::uniform_int_distribution<std::size_t>(1, r)(rng);
    for (std::size_t i = 0; i < lost; ++i) slots[order[i]].reset();
    const auto rebuilt = Gf16Codec().reconstruct(k, r, slots);
    const bool same = rebuilt && *rebuilt == data;
    EXPECT_TRUE(same) << "random loss of " << lost << ", round " << round;
    ok = ok && same;
  }
  return ok;
}

bool check_decode_case(const json& file, const json& dc) {
  SCOPED_TRACE(dc.at("name").get<std::string>());
  const std::size_t k = dc.at("data_count");
  const std::size_t r = dc.at("recovery_count");
  const std::size_t bytes = dc.at("shard_bytes");
  const auto data = formula_shards(k, bytes);
  const auto recovery = Gf16Codec().encode(data, r);
  // Recovery shards are input to this case, so their own bytes must be covered by a config with
  // the same counts and length.
  if (!recovery || find_config(file, k, r, bytes) == nullptr) {
    ADD_FAILURE() << "no encodable config for this case";
    return false;
  }
  std::vector<ShardSlot> slots(k + r);
  for (std::size_t i = 0; i < k; ++i) slots[i] = data[i];
  for (std::size_t i : dc.at("missing_data").get<std::vector<std::size_t>>()) slots[i].reset();
  // Data slots start full and lose the missing ones; recovery slots start empty and get only those
  // listed. Recovery shard i goes to slot k + i.
  for (std::size_t i : dc.at("supplied_recovery").get<std::vector<std::size_t>>()) slots[k + i] = (*recovery)[i];

  bool ok = true;
  const auto missing = dc.at("missing_data").get<std::vector<std::size_t>>();
  const json& expect = dc.at("restored_sha256");
  const auto rebuilt = Gf16Codec().reconstruct(k, r, slots);
  if (!rebuilt) {
    ADD_FAILURE() << rebuilt.error().debug();
    return false;
  }
  for (std::size_t m = 0; m < missing.size(); ++m) {
    // Hash m belongs to the shard numbered missing[m], so the two lists must keep the same order.
    ok = same_text(sha256_hex((*rebuilt)[missing[m]]), expect[m], "data shard " + std::to_string(missing[m])) && ok;
  }
  const bool whole = *rebuilt == data;
  EXPECT_TRUE(whole);
  ok = ok && whole;

  // The same case through the engine at every level.
  for (auto level : testing::supported_levels()) {
    auto dec = gf16::Decoder::create(k, r, bytes, level);
    bool added = dec.has_value();
    for (std::size_t i = 0; added && i < k + r; ++i) {
      // `added` turns false at the first refusal and ends the loop. It also starts false when
      // create failed, so an absent decoder is never used.
      if (slots[i]) added = (i < k ? dec->add_original(i, *slots[i]) : dec->add_recovery(i - k, *slots[i])).has_value();
    }
    // The error value is only a filler for a decoder that was refused earlier; below, it matters
    // only that there is no result.
    const auto restored = added ? dec->decode() : std::unexpected(gf16::EngineError::UnsupportedCounts);
    if (!restored) {
      ADD_FAILURE() << gf16::simd_level_name(level) << ": engine refused the case";
      return false;
    }
    for (std::size_t i : missing) {
      const bool same = (*restored)[i] && *(*restored)[i] == data[i];
      EXPECT_TRUE(same) << gf16::simd_level_name(level) << " data shard " << i;
      ok = ok && same;
    }
  }
  return ok;
}

TEST(Gf16Vectors, EveryFilePasses) {
  for (const std::string& path : vector_files()) {
    SCOPED_TRACE(path);
    const json file = load(path);
    // ASSERT leaves the whole test, so the files after an unreadable one are not checked in that
    // run.
    ASSERT_TRUE(file.is_object()) << "not a vector file: " << path;
    Tally tally;
    // Tables and decode cases may be absent from a file. The list of configs may not, since at()
    // throws without it.
    if (file.contains("tables")) tally.add(check_tables(file["tables"]));
    for (const auto& config : file.at("configs")) tally.add(check_config(config));
    if (file.contains("decode_cases")) {
      for (const auto& dc : file["decode_cases"]) tally.add(check_decode_case(file, dc));
    }
    std::printf("gf16 vectors: %zu of %zu passed (%s)\n", tally.passed, tally.total, path.c_str());
    EXPECT_EQ(tally.passed, tally.total);
    // A file with nothing to check would pass the comparison above as 0 of 0.
    EXPECT_GT(tally.total, 0u);
  }
}

}  // namespace
}  // namespace lumivar::core::fec
