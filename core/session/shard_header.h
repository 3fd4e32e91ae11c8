#pragma once
// The 40-byte header in front of every shard on the data plane, all fields
// little-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace lumivar::core::session {

inline constexpr std::size_t kShardHeaderBytes = 40;
inline constexpr std::uint8_t kShardMarker = 0xC9;

struct ShardHeader {
  std::uint64_t capture_time_ns = 0;  // host clock
  std::uint32_t frame_index = 0;      // wrapping
  std::uint32_t frame_len = 0;        // bytes of the whole encoded frame
  std::uint32_t flags = 0;
  std::uint16_t block_index = 0;
  std::uint16_t block_count = 0;
  std::uint16_t data_shards = 0;
  std::uint16_t recovery_shards = 0;
  std::uint16_t shard_index = 0;      // data shards first, then recovery shards
  std::uint16_t payload_len = 0;      // bytes after the header
  std::uint8_t marker = kShardMarker;

  // The fields of the first 40 bytes; nullopt when fewer are given. Reserved
  // bytes are not read and nothing is validated.
  static std::optional<ShardHeader> parse(std::span<const std::uint8_t> bytes);
  // The 40 bytes, reserved bytes zero.
  std::array<std::uint8_t, kShardHeaderBytes> encode() const;

  friend bool operator==(const ShardHeader&, const ShardHeader&) = default;
};

}  // namespace lumivar::core::session
