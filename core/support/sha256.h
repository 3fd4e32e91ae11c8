#pragma once
// SHA-256 and HMAC-SHA-256 for the whole core (certificate fingerprints,
// SPAKE2 and its key confirmation), and the comparison of secrets that does
// not reveal where they differ.

#include <array>
#include <cstdint>
#include <span>

namespace lumivar::core {

using Sha256Digest = std::array<std::uint8_t, 32>;

// A hash that cannot be computed is a broken process: these abort.
Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// Equal sizes and equal bytes, in time that depends on the size alone.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace lumivar::core
