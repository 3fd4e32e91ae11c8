/*
 * Feeds hand-built and sliced shards to a Reassembler and checks, step by step, the frame handed
 * back, the three counters and the partial, completed and newest state. The fixture owns the
 * reassembler, codec and stats; feed() passes one datagram through them, so window position and
 * counts carry over from one feed to the next and the order of feeds within a test matters.
 * Headers come from single() or first_of_two() and become bytes in datagram(), while
 * frame_shards() slices real frames with recovery shards. Two tests build a second reassembler
 * with other limits but still count into the fixture's stats.
 */
#include <gtest/gtest.h>

#include "core/reed_solomon/gf8_codec.h"
#include "core/session/reassembler.h"
#include "core/session/shard_header.h"
#include "tests/testkit/dataplane_testkit.h"

namespace lumivar::core::session {
namespace {

using testkit::Datagram;

// Kept tiny so that shard counts are easy to work out: a frame of 100 bytes takes 13 shards, the
// last one padded.
constexpr std::size_t kPayload = 8;

// A plain copy of the three counters, so that one EXPECT_EQ compares them together; the stream
// operator lets a failure print them by name.
struct Counters {
  std::uint64_t dropped = 0, rejected = 0, recovered = 0;
  friend bool operator==(const Counters&, const Counters&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Counters& c) {
    return os << "{dropped " << c.dropped << ", rejected " << c.rejected << ", recovered " << c.recovered << "}";
  }
};

class ReassemblerTest : public testing::Test {
 protected:
  // Must stay declared above r, which is built from it, since members are initialised in order of
  // declaration. Six shards a block is four data shards plus the two recovery shards that 50
  // percent adds.
  ReassemblerLimits limits{.shard_payload = kPayload,
                           .max_data_per_block = 4,
                           .max_block_shards = 6,
                           .max_blocks = 4,
                           .max_frame_bytes = 1000};
  Reassembler r{limits};
  reed_solomon::Gf8Codec codec;
  SessionStats stats;

  // An empty result means either that the shard was refused or that the frame still lacks shards;
  // tests tell the two apart by the counters and is_partial().
  std::optional<EncodedFrame> feed(const Datagram& d) { return r.ingest(d, codec, stats); }

  Counters counters() const {
    return {stats.frames_dropped.load(), stats.shards_rejected.load(), stats.shards_recovered.load()};
  }

  // A shard of frame `index` with one block of one data shard.
  static ShardHeader single(std::uint32_t index) {
    // Fields not set here keep their defaults, and those have to form a valid first shard, because
    // tests expect this header to be accepted as it is.
    ShardHeader h;
    h.frame_index = index;
    h.frame_len = kPayload;
    h.block_count = 1;
    h.data_shards = 1;
    h.payload_len = kPayload;
    return h;
  }

  // A shard that holds a frame needing two shards, so it stays partial.
  static ShardHeader first_of_two(std::uint32_t index) {
    ShardHeader h = single(index);
    h.data_shards = 2;
    h.frame_len = 2 * kPayload;
    return h;
  }

  // The payload is kPayload bytes whatever h.payload_len says, which is how the tests get a header
  // that disagrees with the size of its datagram.
  static Datagram datagram(const ShardHeader& h, std::uint8_t fill = 0x5A) {
    const auto head = h.encode();
    Datagram d(head.begin(), head.end());
    d.resize(kShardHeaderBytes + kPayload, fill);
    return d;
  }

  // Capture time and flags are derived from the index so that a delivered frame can be checked
  // against it: index 9 gives 1009 and 18. The default arguments yield blocks that fit the
  // fixture's limits.
  std::vector<Datagram> frame_shards(std::span<const std::uint8_t> frame, std::uint32_t index, std::size_t max_data = 4,
                                     std::size_t percent = 50) {
    return testkit::slice(frame, {.frame_index = index, .capture_time_ns = 1000 + index, .flags = index * 2},
                          {.shard_payload = kPayload, .max_data_per_block = max_data, .recovery_percent = percent},
                          codec);
  }
};

TEST_F(ReassemblerTest, SingleShardFrameCompletesWithItsFirstShard) {
  ShardHeader h = single(5);
  h.capture_time_ns = 42;
  h.flags = 8;
  // The payload has eight bytes but the frame only three, so the result is three times 0x77.
  h.frame_len = 3;
  auto d = datagram(h, 0x77);
  d.push_back(0xEE);  // bytes after the payload are ignored
  const auto frame = feed(d);
  ASSERT_TRUE(frame);
  EXPECT_EQ(*frame, (EncodedFrame{{0x77, 0x77, 0x77}, 42, 5, 8}));
  // Cut to frame_len inside a pooled buffer that held the whole shard.
  EXPECT_TRUE(frame->data.pooled());
  EXPECT_GE(frame->data.capacity(), kPayload);
  EXPECT_EQ(counters(), Counters{});
  // Delivery turns a frame from partial to completed, and it is remembered so that late shards can
  // be refused.
  EXPECT_TRUE(r.is_completed(5));
  EXPECT_FALSE(r.is_partial(5));
}

TEST_F(ReassemblerTest, BlocksJoinInOrderWhateverTheArrivalOrder) {
  const auto bytes = testkit::random_bytes(100, 1);  // 13 data shards: blocks of 4, 4, 4, 1
  auto shards = frame_shards(bytes, 9);
  // Recovery shards now come before the data shards of their block, and block 0 comes last.
  std::ranges::reverse(shards);
  std::optional<EncodedFrame> out;
  std::size_t fed = 0;
  for (const auto& s : shards) {
    ++fed;
    if ((out = feed(s))) break;
  }
  ASSERT_TRUE(out);
  // The 13 data shards carry 104 bytes, of which the last 4 are padding.
  EXPECT_EQ(out->data, bytes);  // cut to frame_len, padding gone
  EXPECT_EQ(out->capture_time_ns, 1009u);
  EXPECT_EQ(out->flags, 18u);
  // Reversed, each 4-shard block is rebuilt from its 2 recovery shards and
  // its last 2 data shards, and the 1-shard block from its recovery shard.
  EXPECT_EQ(stats.shards_recovered.load(), 2u + 2u + 2u + 1u);
  // The frame completes on the 4th shard of block 0; its data shards 1 and 0
  // are not needed.
  EXPECT_EQ(fed, shards.size() - 2);
}

// frame_len is an upper bound on the result, not a promise: 900 is within the limit of 1000, but
// one data shard brings 8 bytes, so 8 are delivered.
TEST_F(ReassemblerTest, FrameShorterThanFrameLenIsDeliveredWithTheBytesPresent) {
  ShardHeader h = single(1);
  h.frame_len = 900;
  const auto frame = feed(datagram(h));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->data.size(), kPayload);
}

TEST_F(ReassemblerTest, HeaderChecksRefuseAndChangeNothingElse) {
  // spoil gets both header and datagram, because some checks concern fields and others the size on
  // the wire.
  struct Case {
    const char* what;
    std::function<void(ShardHeader&, Datagram&)> spoil;
  };
  // Each case starts from an acceptable single-shard header and steps just outside one rule. For
  // example, 4 + 3 shards keeps to the limit of 4 data shards but exceeds 6 shards a block, and
  // shard_index 2 is one past a block of 1 + 1.
  const std::vector<Case> cases{
      {"39 bytes", [](ShardHeader&, Datagram& d) { d.resize(39); }},
      {"empty", [](ShardHeader&, Datagram& d) { d.clear(); }},
      {"marker", [](ShardHeader& h, Datagram&) { h.marker = 0xC8; }},
      {"payload_len small", [](ShardHeader& h, Datagram&) { h.payload_len = kPayload - 2; }},
      {"payload_len large", [](ShardHeader& h, Datagram&) { h.payload_len = kPayload + 2; }},
      {"payload cut short", [](ShardHeader&, Datagram& d) { d.resize(kShardHeaderBytes + kPayload - 1); }},
      {"no data shards", [](ShardHeader& h, Datagram&) { h.data_shards = 0; }},
      {"too many data shards", [](ShardHeader& h, Datagram&) { h.data_shards = 5; }},
      {"too many shards", [](ShardHeader& h, Datagram&) { h.data_shards = 4, h.recovery_shards = 3; }},
      {"shard_index past block", [](ShardHeader& h, Datagram&) { h.recovery_shards = 1, h.shard_index = 2; }},
      {"no blocks", [](ShardHeader& h, Datagram&) { h.block_count = 0; }},
      {"too many blocks", [](ShardHeader& h, Datagram&) { h.block_count = 5, h.block_index = 0; }},
      {"block_index past frame", [](ShardHeader& h, Datagram&) { h.block_count = 2, h.block_index = 2; }},
      {"frame too long", [](ShardHeader& h, Datagram&) { h.frame_len = 1001; }},
  };
  std::uint64_t rejected = 0;
  for (const auto& c : cases) {
    ShardHeader h = single(3);
    Datagram probe = datagram(h);
    c.spoil(h, probe);
    // Encoded after spoil has run, so that header changes reach the bytes; probe was encoded
    // before and hands on only its size.
    Datagram d = datagram(h);
    // Apply the size changes to the re-encoded shard too.
    if (probe.size() != d.size()) d.resize(probe.size());
    EXPECT_FALSE(feed(d)) << c.what;
    EXPECT_EQ(stats.shards_rejected.load(), ++rejected) << c.what;
    // A refused shard must not set the newest index, or a bad frame_index could push good frames
    // out of the window. As one reassembler serves all the cases, it has to stay untouched
    // throughout.
    EXPECT_FALSE(r.has_newest()) << c.what << " moved the window";
    EXPECT_EQ(r.partial_count(), 0u) << c.what;
  }
  // The limits themselves are accepted.
  ShardHeader edge = single(3);
  // The largest values allowed: 4 + 2 shards with index 5 as the last, 4 blocks with index 3 as
  // the last, and 1000 bytes.
  edge.data_shards = 4;
  edge.recovery_shards = 2;
  edge.shard_index = 5;
  edge.block_count = 4;
  edge.block_index = 3;
  edge.frame_len = 1000;
  // No frame comes back because this is one shard of many, not because it was refused; the next
  // two checks prove that.
  EXPECT_FALSE(feed(datagram(edge)));
  EXPECT_EQ(stats.shards_rejected.load(), rejected);
  EXPECT_TRUE(r.is_partial(3));
}

TEST_F(ReassemblerTest, WindowKeepsSixteenFramesBehindTheNewest) {
  feed(datagram(first_of_two(83)));
  // 83 is only 7 behind 90 and stays.
  feed(datagram(first_of_two(90)));
  ASSERT_TRUE(r.is_partial(83));
  // Now 83 is 17 behind and is evicted, which counts as a dropped frame, while 90 is 10 behind and
  // stays.
  feed(datagram(first_of_two(100)));
  EXPECT_EQ(r.newest(), 100u);
  EXPECT_FALSE(r.is_partial(83));
  EXPECT_TRUE(r.is_partial(90));
  EXPECT_EQ(stats.frames_dropped.load(), 1u);

  feed(datagram(first_of_two(84)));  // 16 behind: accepted
  EXPECT_TRUE(r.is_partial(84));
  EXPECT_EQ(stats.shards_rejected.load(), 0u);
  feed(datagram(first_of_two(83)));  // 17 behind: refused
  EXPECT_FALSE(r.is_partial(83));
  EXPECT_EQ(stats.shards_rejected.load(), 1u);
  EXPECT_EQ(r.newest(), 100u);  // older shards leave the newest alone

  // Eviction counts every frame that falls out at once.
  feed(datagram(first_of_two(200)));
  EXPECT_EQ(stats.frames_dropped.load(), 4u);  // 84, 90, 100 as well
  EXPECT_EQ(r.partial_count(), 1u);
}

TEST_F(ReassemblerTest, FrameIndicesWrap) {
  constexpr std::uint32_t kLast = 0xFFFFFFFF;
  // The newest index goes first and the older ones follow, so none of them moves the window. The
  // newest and 16 behind it make 17 frames held at once.
  for (std::uint32_t back = 0; back <= 16; ++back) feed(datagram(first_of_two(kLast - back)));
  EXPECT_EQ(r.newest(), kLast);
  EXPECT_EQ(r.partial_count(), 17u);
  // In unsigned 32-bit arithmetic 0 is one step after kLast, so the window moves by one instead of
  // jumping back.
  feed(datagram(first_of_two(0)));
  EXPECT_EQ(r.newest(), 0u);
  EXPECT_FALSE(r.is_partial(kLast - 16));  // 2^32 - 17, now 17 behind
  // The oldest survivor, kLast - 15, is exactly 16 behind index 0.
  for (std::uint32_t back = 0; back < 16; ++back) EXPECT_TRUE(r.is_partial(kLast - back)) << back;
  EXPECT_EQ(stats.frames_dropped.load(), 1u);
  EXPECT_EQ(stats.shards_rejected.load(), 0u);
}

TEST_F(ReassemblerTest, IndexHalfTheCircleAwayIsRefused) {
  feed(datagram(first_of_two(10)));
  // 2^31 steps away is equally far in both directions, and the tie counts as not newer. Had the
  // shard been accepted, this single-shard frame would have been delivered at once.
  EXPECT_FALSE(feed(datagram(single(10u + 0x80000000u))));
  EXPECT_EQ(stats.shards_rejected.load(), 1u);
  EXPECT_EQ(r.newest(), 10u);
  EXPECT_EQ(r.partial_count(), 1u);
  EXPECT_EQ(r.completed_count(), 0u);
  // One step short of half is newer and takes the window with it.
  EXPECT_TRUE(feed(datagram(single(10u + 0x7FFFFFFFu))));
  EXPECT_EQ(stats.frames_dropped.load(), 1u);
}

TEST_F(ReassemblerTest, DeliveredFrameRefusesLaterShardsUntilItLeavesTheWindow) {
  const auto bytes = testkit::random_bytes(16, 2);
  const auto shards = frame_shards(bytes, 50);  // 2 data + 1 recovery
  ASSERT_EQ(shards.size(), 3u);
  EXPECT_FALSE(feed(shards[0]));
  EXPECT_TRUE(feed(shards[1]));
  // The unused recovery shard comes too late. It counts as rejected, as does a repeat of a data
  // shard below.
  EXPECT_FALSE(feed(shards[2]));
  EXPECT_EQ(stats.shards_rejected.load(), 1u);
  EXPECT_FALSE(feed(shards[0]));
  EXPECT_EQ(stats.shards_rejected.load(), 2u);

  // 66 - 50 is 16, so the completed mark is kept; at 67 the distance is 17 and the mark goes.
  feed(datagram(first_of_two(66)));
  EXPECT_TRUE(r.is_completed(50));
  feed(datagram(first_of_two(67)));
  EXPECT_FALSE(r.is_completed(50));
  // With the mark gone, the window check alone keeps this old shard from opening frame 50 again as
  // a partial one.
  EXPECT_FALSE(feed(shards[0]));  // now refused by the window, still counted
  EXPECT_EQ(stats.shards_rejected.load(), 3u);
  EXPECT_FALSE(r.is_partial(50));
  // A frame that was delivered before it left the window is not a dropped one.
  EXPECT_EQ(stats.frames_dropped.load(), 0u);
}

TEST_F(ReassemblerTest, DuplicatesAndShardsOfRebuiltBlocksAreDroppedSilently) {
  const auto bytes = testkit::random_bytes(64, 3);  // two blocks of 4 data + 2 recovery
  const auto shards = frame_shards(bytes, 7);
  ASSERT_EQ(shards.size(), 12u);
  feed(shards[0]);
  // A repeat within a partial frame is not counted, unlike a shard of a delivered frame, which is
  // counted as rejected.
  feed(shards[0]);
  for (std::size_t i = 1; i < 4; ++i) feed(shards[i]);  // block 0 rebuilt
  // Block 0 already has its four data shards, so its two recovery shards and the repeated data
  // shard 2 add nothing.
  feed(shards[4]);
  feed(shards[5]);
  feed(shards[2]);
  EXPECT_EQ(counters(), Counters{});
  EXPECT_TRUE(r.is_partial(7));
  std::optional<EncodedFrame> out;
  // Shards 6 to 9 are the data shards of block 1, so the frame is complete at shard 9 and no shard
  // has to be recovered.
  for (std::size_t i = 6; i < 12 && !out; ++i) out = feed(shards[i]);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data, bytes);
  EXPECT_EQ(counters(), Counters{});
}

// The first shard to arrive fixes block_count, frame_len and the shard counts of its block; later
// shards have to match them.
TEST_F(ReassemblerTest, DisagreeingHeaders) {
  ShardHeader base = first_of_two(20);
  base.capture_time_ns = 111;
  base.flags = 1;
  feed(datagram(base));

  struct Case {
    const char* what;
    std::function<void(ShardHeader&)> change;
    bool refused;
  };
  // The changed values are all within the limits, so only the disagreement with the first shard
  // can cause the refusal.
  const std::vector<Case> cases{
      {"block_count", [](ShardHeader& h) { h.block_count = 2; }, true},
      {"frame_len", [](ShardHeader& h) { h.frame_len = 15; }, true},
      {"data_shards of the block", [](ShardHeader& h) { h.data_shards = 3; }, true},
      {"recovery_shards of the block", [](ShardHeader& h) { h.recovery_shards = 1; }, true},
  };
  std::uint64_t rejected = 0;
  for (const auto& c : cases) {
    ShardHeader h = base;
    // Another index than the first shard's, so that the refusal cannot be confused with the silent
    // drop of a duplicate.
    h.shard_index = 1;
    c.change(h);
    EXPECT_FALSE(feed(datagram(h))) << c.what;
    EXPECT_EQ(stats.shards_rejected.load(), ++rejected) << c.what;
  }
  // Capture time and flags of later shards are not compared; the first
  // shard's are kept.
  ShardHeader second = base;
  second.shard_index = 1;
  second.capture_time_ns = 999;
  second.flags = 4;
  // That the frame completes here also shows that the refused shards left it unharmed.
  const auto frame = feed(datagram(second));
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->capture_time_ns, 111u);
  EXPECT_EQ(frame->flags, 1u);
  EXPECT_EQ(stats.shards_rejected.load(), rejected);
}

TEST_F(ReassemblerTest, RecoveryShardsRebuildLostDataShards) {
  // 3 data and 2 recovery shards; data shards 0 and 2 lost.
  Reassembler wide({.shard_payload = kPayload, .max_data_per_block = 3, .max_block_shards = 5, .max_blocks = 1,
                    .max_frame_bytes = 24});
  const auto bytes = testkit::random_bytes(24, 4);
  const auto shards = testkit::slice(bytes, {.frame_index = 1},
                                     {.shard_payload = kPayload, .max_data_per_block = 3, .recovery_percent = 50}, codec);
  ASSERT_EQ(shards.size(), 5u);
  EXPECT_FALSE(wide.ingest(shards[1], codec, stats));
  EXPECT_FALSE(wide.ingest(shards[3], codec, stats));
  // Any three of the five shards are enough. Data shard 1 and both recovery shards are present, so
  // data shards 0 and 2 are computed and counted as recovered.
  const auto frame = wide.ingest(shards[4], codec, stats);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->data, bytes);
  EXPECT_EQ(stats.shards_recovered.load(), 2u);
}

TEST_F(ReassemblerTest, FailedRebuildCondemnsTheFrame) {
  // 200 data + 57 recovery shards pass these limits but not the GF(2^8) coder.
  Reassembler wide({.shard_payload = kPayload, .max_data_per_block = 255, .max_block_shards = 300, .max_blocks = 2,
                    .max_frame_bytes = 100000});
  ShardHeader h = single(30);
  h.block_count = 2;
  h.data_shards = 200;
  h.recovery_shards = 57;
  h.frame_len = 2 * 200 * kPayload;
  // The block is tried once it holds 200 shards. The codec refuses 257 shards a block even though
  // no data shard is missing, and the failure adds one to the rejected counter.
  for (std::uint16_t i = 0; i < 200; ++i) {
    h.shard_index = i;
    EXPECT_FALSE(wide.ingest(datagram(h), codec, stats));
  }
  EXPECT_EQ(stats.shards_rejected.load(), 1u);
  // Later shards of the block are filed without a second attempt.
  h.shard_index = 200;
  wide.ingest(datagram(h), codec, stats);
  EXPECT_EQ(stats.shards_rejected.load(), 1u);
  EXPECT_TRUE(wide.is_partial(30));

  // The other block completing does not deliver the frame.
  ShardHeader other = single(30);
  // block_count and frame_len must repeat those of block 0, or the shard would be refused as
  // disagreeing. The shard counts may differ between blocks, so this block is complete with one
  // shard.
  other.block_count = 2;
  other.block_index = 1;
  other.frame_len = h.frame_len;
  EXPECT_FALSE(wide.ingest(datagram(other), codec, stats));
  EXPECT_TRUE(wide.is_partial(30));

  // 47 is 17 ahead of 30, so the condemned frame leaves by ordinary eviction and is counted as
  // dropped only now.
  wide.ingest(datagram(single(47)), codec, stats);
  EXPECT_FALSE(wide.is_partial(30));
  EXPECT_EQ(stats.frames_dropped.load(), 1u);
  EXPECT_EQ(stats.shards_recovered.load(), 0u);
}

TEST_F(ReassemblerTest, MemoryStaysWithinTheWindowWhateverArrives) {
  testkit::ShardScript script(99);
  // 4 blocks of 6 shards of 8 bytes make 192 bytes a frame, so 17 frames may hold at most 3264
  // bytes.
  const std::size_t per_frame = limits.max_blocks * limits.max_block_shards * limits.shard_payload;
  for (int i = 0; i < 20000; ++i) {
    ShardHeader h;
    h.frame_index = static_cast<std::uint32_t>(script.uniform(0, 200));
    h.block_count = static_cast<std::uint16_t>(script.uniform(1, 4));
    // The upper bounds here and below depend on values drawn before, which keeps each header
    // within the limits; shards of one frame may still disagree with each other.
    h.block_index = static_cast<std::uint16_t>(script.uniform(0, h.block_count - 1u));
    h.data_shards = static_cast<std::uint16_t>(script.uniform(1, 4));
    h.recovery_shards = static_cast<std::uint16_t>(script.uniform(0, 6u - h.data_shards));
    h.shard_index = static_cast<std::uint16_t>(script.uniform(0, h.data_shards + h.recovery_shards - 1u));
    h.frame_len = static_cast<std::uint32_t>(script.uniform(0, 1000));
    h.payload_len = kPayload;
    feed(datagram(h, static_cast<std::uint8_t>(i)));
    ASSERT_LE(r.partial_count(), 17u);
    ASSERT_LE(r.completed_count(), 17u);
    ASSERT_LE(r.held_bytes(), 17 * per_frame);
  }
}

}  // namespace
}  // namespace lumivar::core::session
