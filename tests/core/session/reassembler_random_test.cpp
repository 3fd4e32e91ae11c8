// Many frames of random sizes, their shards reordered across neighbouring
// frames, duplicated and partly lost, go through one reassembler: every frame
// that can be rebuilt comes out once and byte for byte, no other does, and
// the counters say exactly what happened.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/reed_solomon/gf8_codec.h"
#include "core/session/reassembler.h"
#include "tests/testkit/dataplane_testkit.h"

namespace lumivar::core::session {
namespace {

struct Shape {
  std::size_t shard_payload, max_data, percent, max_frame;
};

void run(std::uint64_t seed, const Shape& shape, std::uint32_t first_index) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  const reed_solomon::Gf8Codec codec;
  testkit::ShardScript script(seed);
  const std::size_t max_block_shards = shape.max_data + recovery_for(shape.max_data, shape.percent);
  const std::size_t max_blocks =
      ((shape.max_frame + shape.shard_payload - 1) / shape.shard_payload + shape.max_data - 1) / shape.max_data;
  Reassembler r({.shard_payload = shape.shard_payload,
                 .max_data_per_block = shape.max_data,
                 .max_block_shards = max_block_shards,
                 .max_blocks = max_blocks,
                 .max_frame_bytes = shape.max_frame});
  SessionStats stats;

  constexpr std::uint32_t kFrames = 400;
  constexpr std::size_t kGroup = 4;  // shards are shuffled across this many frames
  std::map<std::uint32_t, std::vector<std::uint8_t>> sent;
  std::set<std::uint32_t> deliverable;
  std::set<std::uint32_t> delivered;
  std::set<std::uint32_t> seen;  // frames with at least one shard on the wire
  std::uint64_t expect_rejected = 0;

  for (std::uint32_t g = 0; g < kFrames; g += kGroup) {
    std::vector<testkit::Datagram> wire;
    for (std::uint32_t k = 0; k < kGroup; ++k) {
      const std::uint32_t index = first_index + g + k;
      const std::size_t len = script.chance(0.1) ? script.uniform(0, shape.shard_payload) : script.uniform(0, shape.max_frame);
      auto bytes = testkit::random_bytes(len, seed * 1000003 + index);
      auto shards = testkit::slice(bytes, {.frame_index = index, .capture_time_ns = index * 16667ull, .flags = index & 8},
                                   {.shard_payload = shape.shard_payload,
                                    .max_data_per_block = shape.max_data,
                                    .recovery_percent = shape.percent},
                                   codec);
      if (script.chance(0.1)) {
        script.drop_unrecoverable(shards);
      } else {
        script.drop_recoverable(shards);
        deliverable.insert(index);
      }
      script.duplicate(shards, 0.1);
      wire.insert(wire.end(), shards.begin(), shards.end());
      sent.emplace(index, std::move(bytes));
    }
    script.shuffle(wire);
    for (const auto& d : wire) {
      const std::uint32_t index = testkit::header_of(d).frame_index;
      seen.insert(index);
      if (delivered.contains(index)) ++expect_rejected;
      auto frame = r.ingest(d, codec, stats);
      if (!frame) continue;
      ASSERT_TRUE(deliverable.contains(frame->frame_index)) << "frame " << frame->frame_index << " lost too much";
      ASSERT_TRUE(delivered.insert(frame->frame_index).second) << "frame " << frame->frame_index << " twice";
      ASSERT_EQ(frame->data, sent.at(frame->frame_index)) << "frame " << frame->frame_index;
      EXPECT_EQ(frame->capture_time_ns, frame->frame_index * 16667ull);
      EXPECT_EQ(frame->flags, frame->frame_index & 8);
    }
  }
  EXPECT_EQ(delivered, deliverable);
  EXPECT_EQ(stats.shards_rejected.load(), expect_rejected);
  // Undeliverable frames stay partial until 17 newer indices evict them; a
  // frame that lost every shard never was partial.
  const std::uint32_t newest = first_index + kFrames - 1;
  std::uint64_t evictable = 0;
  for (const auto& [index, bytes] : sent) {
    if (!deliverable.contains(index) && seen.contains(index) && newest - index > Reassembler::kWindow) ++evictable;
  }
  EXPECT_EQ(stats.frames_dropped.load(), evictable);
  EXPECT_LT(deliverable.size(), sent.size()) << "the script lost no frame; the test proves less than it should";
}

TEST(ReassemblerRandom, EveryRebuildableFrameComesOutOnceAndExact) {
  const std::vector<Shape> shapes{
      {.shard_payload = 16, .max_data = 4, .percent = 50, .max_frame = 300},
      {.shard_payload = 64, .max_data = 32, .percent = 20, .max_frame = 6000},
      {.shard_payload = 2, .max_data = 1, .percent = 100, .max_frame = 9},
      {.shard_payload = 1200, .max_data = 10, .percent = 30, .max_frame = 40000},
  };
  std::uint64_t seed = 1;
  for (const auto& shape : shapes) {
    run(seed++, shape, 0);
    // The same across the wrap of the frame index.
    run(seed++, shape, 0xFFFFFFFFu - 150);
  }
}

}  // namespace
}  // namespace lumivar::core::session
