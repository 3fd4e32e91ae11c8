/*
 * Converts a ShardHeader to and from its fixed wire layout. Both directions spell out the same
 * offsets, so a change in one must be matched in the other.
 */
#include "core/session/shard_header.h"

#include "core/support/byte_order.h"

namespace lumivar::core::session {

std::optional<ShardHeader> ShardHeader::parse(std::span<const std::uint8_t> in) {
  // read_le leaves bounds to its caller; this check keeps every offset below in range.
  if (in.size() < kShardHeaderBytes) return std::nullopt;
  ShardHeader h;
  h.capture_time_ns = bytes::read_le<std::uint64_t>(in, 0);
  h.frame_index = bytes::read_le<std::uint32_t>(in, 8);
  h.frame_len = bytes::read_le<std::uint32_t>(in, 16);
  h.flags = bytes::read_le<std::uint32_t>(in, 20);
  h.block_index = bytes::read_le<std::uint16_t>(in, 24);
  h.block_count = bytes::read_le<std::uint16_t>(in, 26);
  h.data_shards = bytes::read_le<std::uint16_t>(in, 28);
  h.recovery_shards = bytes::read_le<std::uint16_t>(in, 30);
  h.shard_index = bytes::read_le<std::uint16_t>(in, 32);
  h.payload_len = bytes::read_le<std::uint16_t>(in, 34);
  // Taken as received, replacing the default, so that the caller can compare it with kShardMarker.
  h.marker = in[36];
  return h;
}

std::array<std::uint8_t, kShardHeaderBytes> ShardHeader::encode() const {
  // Zeroed up front because bytes 12 to 15 and 37 to 39 are not written below.
  std::array<std::uint8_t, kShardHeaderBytes> out{};
  bytes::write_le(out, 0, capture_time_ns);
  bytes::write_le(out, 8, frame_index);
  bytes::write_le(out, 16, frame_len);
  bytes::write_le(out, 20, flags);
  bytes::write_le(out, 24, block_index);
  bytes::write_le(out, 26, block_count);
  bytes::write_le(out, 28, data_shards);
  bytes::write_le(out, 30, recovery_shards);
  bytes::write_le(out, 32, shard_index);
  bytes::write_le(out, 34, payload_len);
  out[36] = marker;
  return out;
}

}  // namespace lumivar::core::session
