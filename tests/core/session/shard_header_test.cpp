/*
 * Pins the 40-byte wire form of a shard header in both directions, with multi-byte fields in
 * little-endian order. The second test shows that parsing skips the reserved bytes and refuses
 * input one byte too short.
 */
#include <gtest/gtest.h>

#include "core/session/shard_header.h"

namespace lumivar::core::session {
namespace {

TEST(ShardHeader, ByteLayout) {
  ShardHeader h;
  // No byte value repeats across the fields, so a swapped field or a wrong byte order shows up.
  h.capture_time_ns = 0x0102030405060708;
  h.frame_index = 0x11121314;
  h.frame_len = 0x21222324;
  h.flags = 0x31323334;
  h.block_index = 0x4142;
  h.block_count = 0x5152;
  h.data_shards = 0x6162;
  h.recovery_shards = 0x7172;
  h.shard_index = 0x8182;
  h.payload_len = 0x9192;
  const std::array<std::uint8_t, 40> want{
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // capture_time_ns
      0x14, 0x13, 0x12, 0x11,                          // frame_index
      0x00, 0x00, 0x00, 0x00,                          // reserved
      0x24, 0x23, 0x22, 0x21,                          // frame_len
      0x34, 0x33, 0x32, 0x31,                          // flags
      0x42, 0x41, 0x52, 0x51, 0x62, 0x61, 0x72, 0x71, 0x82, 0x81, 0x92, 0x91,
      0xC9, 0x00, 0x00, 0x00};
  EXPECT_EQ(h.encode(), want);
  EXPECT_EQ(ShardHeader::parse(want), h);
}

TEST(ShardHeader, ReservedBytesAreNotReadAndShortInputIsRefused) {
  ShardHeader h;
  h.frame_index = 9;
  auto bytes = h.encode();
  // Bytes 12 to 15 lie between frame_index and frame_len, and 37 to 39 follow the marker at 36.
  for (std::size_t i : {12u, 13u, 14u, 15u, 37u, 38u, 39u}) bytes[i] = 0xEE;
  EXPECT_EQ(ShardHeader::parse(bytes), h);
  EXPECT_FALSE(ShardHeader::parse(std::span(bytes).first(39)));
}

}  // namespace
}  // namespace lumivar::core::session
