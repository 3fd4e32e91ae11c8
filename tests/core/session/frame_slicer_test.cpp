/*
 * Checks how a frame is cut into shards: how many data and recovery shards each block gets, what
 * the headers say, and that the data payloads add up to the frame. A table of parameters drives
 * the first test, the second compares the recovery payloads with the codec's own output, and the
 * last passes parameters that must be refused. Shards are read back through their headers, so a
 * change to the header layout shows up here as well.
 */
#include <gtest/gtest.h>

#include "core/reed_solomon/gf8_codec.h"
#include "core/session/frame_slicer.h"
#include "tests/testkit/dataplane_testkit.h"

namespace lumivar::core::session {
namespace {

using testkit::header_of;

TEST(FrameSlicer, BlocksAndShardsFollowTheParameters) {
  const reed_solomon::Gf8Codec codec;
  struct Case {
    std::size_t frame_len, payload, max_data, percent;
    std::vector<std::pair<std::size_t, std::size_t>> blocks;  // data, recovery
  };
  for (const Case& c : {
           // An empty frame still takes one data shard. Recovery counts round up: 20% of 32 is 6.4
           // and gives 7, 20% of 4 is 0.8 and gives 1. 33 bytes in shards of 8 need 5 data shards,
           // split into blocks of 4 and 1.
           Case{0, 8, 4, 50, {{1, 1}}},
           Case{1, 8, 4, 0, {{1, 0}}},
           Case{8, 8, 4, 25, {{1, 1}}},
           Case{33, 8, 4, 50, {{4, 2}, {1, 1}}},
           Case{64, 8, 4, 50, {{4, 2}, {4, 2}}},
           Case{1200 * 100, 1200, 32, 20, {{32, 7}, {32, 7}, {32, 7}, {4, 1}}},
       }) {
    const auto frame = testkit::random_bytes(c.frame_len, c.frame_len);
    const FrameMeta meta{.frame_index = 77, .capture_time_ns = 123456789, .flags = 8};
    const SliceParams params{.shard_payload = c.payload, .max_data_per_block = c.max_data, .recovery_percent = c.percent};
    const auto shards = testkit::slice(frame, meta, params, codec);
    // Runs on across blocks, so shards must come block by block, data before recovery.
    std::size_t at = 0;
    std::vector<std::uint8_t> joined;
    for (std::size_t b = 0; b < c.blocks.size(); ++b) {
      const auto [data, recovery] = c.blocks[b];
      for (std::size_t s = 0; s < data + recovery; ++s, ++at) {
        ASSERT_LT(at, shards.size());
        const auto h = header_of(shards[at]);
        EXPECT_EQ(h.frame_index, 77u);
        EXPECT_EQ(h.capture_time_ns, 123456789u);
        EXPECT_EQ(h.flags, 8u);
        EXPECT_EQ(h.frame_len, c.frame_len);
        EXPECT_EQ(h.block_index, b);
        EXPECT_EQ(h.block_count, c.blocks.size());
        EXPECT_EQ(h.data_shards, data);
        EXPECT_EQ(h.recovery_shards, recovery);
        EXPECT_EQ(h.shard_index, s);
        EXPECT_EQ(h.payload_len, c.payload);
        EXPECT_EQ(h.marker, 0xC9);
        ASSERT_EQ(shards[at].size(), kShardHeaderBytes + c.payload);
        if (s < data) joined.insert(joined.end(), shards[at].begin() + kShardHeaderBytes, shards[at].end());
      }
    }
    // Fails if the slicer made more shards than the table expects.
    EXPECT_EQ(at, shards.size()) << c.frame_len;
    // The data shards are the frame followed by zeros.
    ASSERT_GE(joined.size(), frame.size());
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), joined.begin()));
    // For example, 33 bytes fill 5 shards of 8 and leave 7 zeros.
    EXPECT_TRUE(std::all_of(joined.begin() + static_cast<std::ptrdiff_t>(frame.size()), joined.end(),
                            [](std::uint8_t b) { return b == 0; }));
  }
}

TEST(FrameSlicer, RecoveryShardsAreTheCodecs) {
  const reed_solomon::Gf8Codec codec;
  const auto frame = testkit::random_bytes(40, 3);
  const auto shards = testkit::slice(frame, {}, {.shard_payload = 10, .max_data_per_block = 4, .recovery_percent = 50},
                                     codec);
  ASSERT_EQ(shards.size(), 6u);
  std::vector<fec::Shard> data;
  // Recovery is computed over payloads alone, so the headers are cut off first.
  for (std::size_t i = 0; i < 4; ++i) data.emplace_back(shards[i].begin() + kShardHeaderBytes, shards[i].end());
  const auto want = codec.encode(data, 2).value();
  EXPECT_EQ(fec::Shard(shards[4].begin() + kShardHeaderBytes, shards[4].end()), want[0]);
  EXPECT_EQ(fec::Shard(shards[5].begin() + kShardHeaderBytes, shards[5].end()), want[1]);
}

TEST(FrameSlicer, RefusesWhatHeadersCannotCarry) {
  const reed_solomon::Gf8Codec codec;
  const std::vector<std::uint8_t> frame(100);
  EXPECT_FALSE(slice_frame(frame, {}, {.shard_payload = 0, .max_data_per_block = 4, .recovery_percent = 0}, codec));
  EXPECT_FALSE(slice_frame(frame, {}, {.shard_payload = 70000, .max_data_per_block = 4, .recovery_percent = 0}, codec));
  EXPECT_FALSE(slice_frame(frame, {}, {.shard_payload = 8, .max_data_per_block = 0, .recovery_percent = 0}, codec));
  // 200 data shards with 30% recovery exceed what GF(2^8) can code.
  const auto err = slice_frame(std::vector<std::uint8_t>(1600), {},
                               {.shard_payload = 8, .max_data_per_block = 200, .recovery_percent = 30}, codec);
  // 1600 bytes in shards of 8 make one block of 200 data shards; 30% adds 60, and 260 is over the
  // field's 256 elements.
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), CoreError::fec(fec::FecError::config("invalid GF(2^8) shard counts")));
}

}  // namespace
}  // namespace lumivar::core::session
