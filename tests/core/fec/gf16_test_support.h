/*
 * Supplies test blocks and turns results into short text that can be compared. One builder follows
 * a fixed formula, so its output can be checked against stored hashes; the other draws from the
 * caller's generator, so successive calls give different blocks.
 */
#pragma once
// Helpers shared by the GF(2^16) tests: shard builders and hashes.

#include <nettle/sha2.h>

#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "core/fec/fec_codec.h"

#include "core/support/hex.h"
#include "core/fec/gf16/gf16_kernels.h"

namespace lumivar::core::fec::testing {

inline std::string hex(std::span<const std::uint8_t> bytes) { return core::to_hex(bytes); }

inline std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), bytes.data());
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, sizeof digest, digest);
  return hex(digest);
}

inline std::string sha256_hex(std::span<const std::uint16_t> words) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(words.size() * 2);
  for (std::uint16_t w : words) {
    // The low byte goes first whatever the machine's own order, so a table hashes the same
    // everywhere: 0x1234 goes in as 34 12.
    bytes.push_back(static_cast<std::uint8_t>(w & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(w >> 8));
  }
  return sha256_hex(std::span<const std::uint8_t>(bytes));
}

// The data the vector file was made from: byte j of shard i is
// (i*131 + j*7 + 1) mod 256.
inline std::vector<Shard> formula_shards(std::size_t count, std::size_t bytes) {
  std::vector<Shard> out(count, Shard(bytes));
  for (std::size_t i = 0; i < count; ++i) {
    // Shard 1, byte 2 is 131 + 14 + 1 = 146; shard 2, byte 0 is 263 mod 256 = 7.
    for (std::size_t j = 0; j < bytes; ++j) out[i][j] = static_cast<std::uint8_t>((i * 131 + j * 7 + 1) % 256);
  }
  return out;
}

inline std::vector<Shard> random_shards(std::size_t count, std::size_t bytes, std::mt19937& rng) {
  // The standard doesn't allow this distribution over 8-bit types, so it draws an int and narrows
  // it.
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<Shard> out(count, Shard(bytes));
  for (auto& s : out) {
    for (auto& b : s) b = static_cast<std::uint8_t>(byte(rng));
  }
  return out;
}

inline std::vector<gf16::SimdLevel> supported_levels() {
  std::vector<gf16::SimdLevel> out;
  for (auto level : {gf16::SimdLevel::Scalar, gf16::SimdLevel::Ssse3, gf16::SimdLevel::Avx2, gf16::SimdLevel::Avx512,
                     gf16::SimdLevel::Avx512Gfni}) {
    if (gf16::simd_level_supported(level)) out.push_back(level);
  }
  return out;
}

}  // namespace lumivar::core::fec::testing
