#include "core/session/shard_header.h"

namespace lumivar::core::session {
namespace {

template <typename T>
T read_le(std::span<const std::uint8_t> bytes, std::size_t at) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(bytes[at + i]) << (8 * i));
  return value;
}

template <typename T>
void write_le(std::span<std::uint8_t> bytes, std::size_t at, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::optional<ShardHeader> ShardHeader::parse(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kShardHeaderBytes) return std::nullopt;
  ShardHeader h;
  h.capture_time_ns = read_le<std::uint64_t>(bytes, 0);
  h.frame_index = read_le<std::uint32_t>(bytes, 8);
  h.frame_len = read_le<std::uint32_t>(bytes, 16);
  h.flags = read_le<std::uint32_t>(bytes, 20);
  h.block_index = read_le<std::uint16_t>(bytes, 24);
  h.block_count = read_le<std::uint16_t>(bytes, 26);
  h.data_shards = read_le<std::uint16_t>(bytes, 28);
  h.recovery_shards = read_le<std::uint16_t>(bytes, 30);
  h.shard_index = read_le<std::uint16_t>(bytes, 32);
  h.payload_len = read_le<std::uint16_t>(bytes, 34);
  h.marker = bytes[36];
  return h;
}

std::array<std::uint8_t, kShardHeaderBytes> ShardHeader::encode() const {
  std::array<std::uint8_t, kShardHeaderBytes> out{};
  write_le(out, 0, capture_time_ns);
  write_le(out, 8, frame_index);
  write_le(out, 16, frame_len);
  write_le(out, 20, flags);
  write_le(out, 24, block_index);
  write_le(out, 26, block_count);
  write_le(out, 28, data_shards);
  write_le(out, 30, recovery_shards);
  write_le(out, 32, shard_index);
  write_le(out, 34, payload_len);
  out[36] = marker;
  return out;
}

}  // namespace lumivar::core::session
