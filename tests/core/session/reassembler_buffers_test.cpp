// Where the reassembler puts the bytes it is given: each block at its place
// in one pooled frame buffer (closed up when the host's blocks are shorter
// than the session's largest), no copy for what it refuses or no longer
// needs, and frame buffers that come back to the pool when a frame goes.

#include <algorithm>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "core/reed_solomon/gf8_codec.h"
#include "core/session/reassembler.h"
#include "core/session/shard_header.h"
#include "tests/testkit/dataplane_testkit.h"

namespace lumivar::core::session {
namespace {

using testkit::Datagram;

constexpr std::size_t kPayload = 8;

class ReassemblerBuffers : public testing::Test {
 protected:
  ReassemblerLimits limits{.shard_payload = kPayload,
                           .max_data_per_block = 4,
                           .max_block_shards = 6,
                           .max_blocks = 4,
                           .max_frame_bytes = 1000};
  Reassembler r{limits};
  reed_solomon::Gf8Codec codec;
  SessionStats stats;

  std::optional<EncodedFrame> feed(const Datagram& d) { return r.ingest(d, codec, stats); }

  static Datagram shard(ShardHeader h, std::span<const std::uint8_t> payload) {
    const auto head = h.encode();
    Datagram d(head.begin(), head.end());
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
  }

  // The shards of a frame whose blocks hold the given numbers of data
  // shards, each block with one recovery shard, in send order; `bytes` gets
  // the frame the blocks make up.
  std::vector<Datagram> blocks_of(std::uint32_t index, const std::vector<std::uint16_t>& data_counts,
                                  std::vector<std::uint8_t>& bytes) {
    std::size_t total = 0;
    for (auto d : data_counts) total += d;
    bytes = testkit::random_bytes(total * kPayload, index);
    std::vector<Datagram> out;
    std::size_t at = 0;
    for (std::size_t b = 0; b < data_counts.size(); ++b) {
      std::vector<fec::Shard> data;
      for (std::uint16_t i = 0; i < data_counts[b]; ++i, at += kPayload) {
        data.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          bytes.begin() + static_cast<std::ptrdiff_t>(at + kPayload));
      }
      const auto recovery = codec.encode(data, 1).value();
      ShardHeader h;
      h.frame_index = index;
      h.frame_len = static_cast<std::uint32_t>(bytes.size());
      h.block_index = static_cast<std::uint16_t>(b);
      h.block_count = static_cast<std::uint16_t>(data_counts.size());
      h.data_shards = data_counts[b];
      h.recovery_shards = 1;
      h.payload_len = kPayload;
      for (std::uint16_t i = 0; i <= data_counts[b]; ++i) {
        h.shard_index = i;
        out.push_back(shard(h, i < data_counts[b] ? data[i] : recovery[0]));
      }
    }
    return out;
  }
};

// The host may cut blocks shorter than the session's largest anywhere, not
// only in the last block; the frame is still its blocks' data in order,
// whichever shards were rebuilt and in whatever order they came.
TEST_F(ReassemblerBuffers, BlocksShorterThanTheLargestAreClosedUp) {
  struct Case {
    const char* what;
    std::vector<std::uint16_t> data_counts;
  };
  const std::vector<Case> cases{
      {"full blocks and a short last one", {4, 4, 1}},
      {"a short first block", {2, 4, 3}},
      {"every block short", {1, 1, 1, 1}},
      {"the last block longer than the first", {3, 4}},
      {"one short block", {3}},
  };
  std::uint32_t index = 0;
  for (const auto& c : cases) {
    for (const bool lose_first : {false, true}) {
      std::vector<std::uint8_t> bytes;
      auto shards = blocks_of(++index, c.data_counts, bytes);
      // Drop the first data shard of each block (its recovery shard rebuilds
      // it) or the recovery shards, and deliver the rest backwards.
      std::vector<Datagram> sent;
      for (const auto& s : shards) {
        const auto h = testkit::header_of(s);
        const bool recovery = h.shard_index == h.data_shards;
        if (lose_first ? h.shard_index == 0 : recovery) continue;
        sent.push_back(s);
      }
      std::ranges::reverse(sent);
      std::optional<EncodedFrame> frame;
      for (const auto& s : sent) {
        ASSERT_FALSE(frame) << c.what << ": delivered before its last shard";
        frame = feed(s);
      }
      ASSERT_TRUE(frame) << c.what;
      EXPECT_EQ(frame->data, bytes) << c.what << (lose_first ? ", rebuilt" : "");
    }
  }
  EXPECT_EQ(stats.shards_rejected.load(), 0u);
}

// Bytes are copied only for a shard that is filed: refused shards,
// duplicates, shards of blocks already rebuilt and shards of a block whose
// rebuild failed leave what the reassembler holds as it was.
TEST_F(ReassemblerBuffers, RefusedAndUnneededShardsAreNotCopied) {
  std::vector<std::uint8_t> bytes;
  const auto shards = blocks_of(5, {4, 4}, bytes);  // 5 shards per block
  feed(shards[0]);
  const std::size_t one = r.held_bytes();
  EXPECT_EQ(one, kPayload);
  feed(shards[0]);  // a duplicate
  EXPECT_EQ(r.held_bytes(), one);
  for (std::size_t i = 1; i < 4; ++i) feed(shards[i]);  // block 0 complete
  const std::size_t block = r.held_bytes();
  EXPECT_EQ(block, 4 * kPayload);
  feed(shards[4]);  // its recovery shard, no longer needed
  feed(shards[2]);
  EXPECT_EQ(r.held_bytes(), block);

  feed(shards[5]);
  const std::size_t next = r.held_bytes();
  ShardHeader spoiled = testkit::header_of(shards[6]);
  spoiled.recovery_shards = 2;  // disagrees with the block
  feed(shard(spoiled, std::vector<std::uint8_t>(kPayload, 1)));
  EXPECT_EQ(stats.shards_rejected.load(), 1u);
  EXPECT_EQ(r.held_bytes(), next);

  // A block the coder refuses: its shards only mark their slots.
  Reassembler wide({.shard_payload = kPayload, .max_data_per_block = 255, .max_block_shards = 300, .max_blocks = 1,
                    .max_frame_bytes = 100000});
  ShardHeader h;
  h.frame_index = 9;
  h.frame_len = 200 * kPayload;
  h.block_count = 1;
  h.data_shards = 200;
  h.recovery_shards = 57;
  h.payload_len = kPayload;
  const std::vector<std::uint8_t> payload(kPayload, 3);
  for (std::uint16_t i = 0; i < 200; ++i) {
    h.shard_index = i;
    wide.ingest(shard(h, payload), codec, stats);
  }
  EXPECT_EQ(stats.shards_rejected.load(), 2u);
  const std::size_t failed = wide.held_bytes();
  h.shard_index = 230;
  wide.ingest(shard(h, payload), codec, stats);
  EXPECT_EQ(wide.held_bytes(), failed);
}

// Frames dropped by their holder give their buffer back for the frames
// after them, an evicted frame gives its back at once, and a frame that
// outlives the reassembler keeps its bytes.
TEST_F(ReassemblerBuffers, FrameBuffersAreReused) {
  const auto& pool = r.frame_pool();
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t index = 0; index < 50; ++index) {
    std::optional<EncodedFrame> frame;
    for (const auto& s : blocks_of(index, {4, 4, 2}, bytes)) {
      if (auto f = feed(s)) frame = std::move(f);
    }
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->data, bytes);
  }
  EXPECT_EQ(pool->counts().made, 1u);
  EXPECT_EQ(pool->counts().buffers, 1u);

  // A frame that never completes holds a buffer until it is evicted.
  feed(blocks_of(100, {4, 4}, bytes).front());
  EXPECT_EQ(pool->counts().idle, 0u);
  feed(blocks_of(117, {4, 4}, bytes).front());
  EXPECT_EQ(stats.frames_dropped.load(), 1u);
  EXPECT_EQ(pool->counts().idle, 0u);  // frame 117 took the buffer frame 100 gave back
  EXPECT_EQ(pool->counts().buffers, 1u);

  std::optional<EncodedFrame> kept;
  {
    Reassembler brief(limits);
    for (const auto& s : blocks_of(7, {4, 1}, bytes)) {
      if (auto f = brief.ingest(s, codec, stats)) kept = std::move(f);
    }
  }
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->data, bytes);
  EXPECT_TRUE(kept->data.pooled());
}

// What leaves the data plane behaves as a value, in the pool or not.
TEST(FrameBytes, CopiesMovesAndComparisons) {
  auto pool = FramePool::create(2);
  FrameBytes pooled = pool->take(100);
  ASSERT_GE(pooled.capacity(), 100u);
  std::fill_n(pooled.writable_data(), 5, std::uint8_t{9});
  pooled.set_size(5);
  EXPECT_TRUE(pooled.pooled());
  EXPECT_EQ(pooled, (std::vector<std::uint8_t>{9, 9, 9, 9, 9}));

  const FrameBytes copy = pooled;  // its own bytes, outside the pool
  EXPECT_FALSE(copy.pooled());
  EXPECT_EQ(copy, pooled);
  EXPECT_EQ(pool->counts().buffers, 1u);

  FrameBytes moved = std::move(pooled);
  EXPECT_TRUE(pooled.empty());  // NOLINT: a moved-from frame is empty
  EXPECT_EQ(moved, copy);
  moved = FrameBytes{1, 2, 3};
  EXPECT_EQ(pool->counts().idle, 1u);  // the buffer went back when it was replaced
  EXPECT_EQ(moved, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_NE(moved, copy);
  EXPECT_EQ(FrameBytes(), std::vector<std::uint8_t>{});
}

// The pool keeps as many idle buffers as it was told and frees the rest, and
// a request larger than every idle buffer replaces the largest one.
TEST(FramePool, KeepsItsBoundAndGrowsTowardTheLargestFrames) {
  auto pool = FramePool::create(2);
  {
    std::vector<FrameBytes> held;
    for (int i = 0; i < 5; ++i) held.push_back(pool->take(1000));
    EXPECT_EQ(pool->counts().buffers, 5u);
  }
  EXPECT_EQ(pool->counts().buffers, 2u);
  EXPECT_EQ(pool->counts().idle, 2u);
  const std::size_t made = pool->counts().made;
  {
    FrameBytes small = pool->take(10);
    EXPECT_EQ(pool->counts().made, made);  // an idle buffer served it
    FrameBytes big = pool->take(1'000'000);
    EXPECT_GE(big.capacity(), 1'000'000u);
    EXPECT_EQ(pool->counts().made, made + 1);
    EXPECT_EQ(pool->counts().buffers, 2u);  // the idle one it replaced is gone
  }
  FrameBytes again = pool->take(900'000);
  EXPECT_EQ(pool->counts().made, made + 1);
}

}  // namespace
}  // namespace lumivar::core::session
