/*
 * Runs a data session against a host on a loopback socket and checks which frames poll_frame
 * returns and how the counters move. Frames are sliced into shards, sealed when the session is
 * encrypted, sent, and then polled out on the same thread, so datagrams wait in the socket until a
 * test polls. One parameterised test covers loss, reordering and duplicates for both codecs; the
 * others pin down skipped datagrams, receive batches, the bound on one call, and waiting. A
 * wrapper around the socket records each batch read where the number of reads matters.
 */
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/fec/gf16_codec.h"
#include "core/reed_solomon/gf8_codec.h"
#include "core/session/data_session.h"
#include "core/session/frame_slicer.h"
#include "core/session/shard_header.h"
#include "tests/core/session/loopback_host.h"
#include "tests/testkit/dataplane_testkit.h"

namespace lumivar::core::session {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackHost;
using testing::Wire;

// With the defaults a full block is 32 data shards and, at 25%, 8 recovery shards. The host reads
// its key, session id and encryption setting from the same config, so both ends agree.
SessionConfig config_for(FecScheme scheme, bool encrypt, std::uint64_t shard_payload = 1200,
                         std::uint16_t max_data = 32, std::uint8_t percent = 25) {
  SessionConfig c;
  c.session_key = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 1, 3, 5, 7, 9, 11, 13, 15};
  c.shard_payload = shard_payload;
  c.max_frame_bytes = 67'108'864;
  c.session_id = 0x5EED1234;
  c.max_data_per_block = max_data;
  c.recovery_percent = percent;
  c.fec_scheme = scheme;
  c.role = Role::Client;
  c.reserved_flag = 1;
  c.encrypt = encrypt;
  return c;
}

// The sender must encode recovery shards with the scheme the session is configured for, or rebuilt
// shards would not match the frame.
std::unique_ptr<fec::FecCodec> codec_for(FecScheme scheme) {
  if (scheme == FecScheme::Gf16) return std::make_unique<fec::Gf16Codec>();
  return std::make_unique<reed_solomon::Gf8Codec>();
}

// Plain numbers that can be compared and printed in one go. Tests fill it by position, so the
// order of the fields matters: Counters{1, 0, 1, 0, 0, 2024} is one frame completed from one
// datagram of 2024 bytes.
struct Counters {
  std::uint64_t frames_completed = 0, frames_dropped = 0, datagrams_received = 0, shards_rejected = 0,
                shards_recovered = 0, bytes_received = 0;
  friend bool operator==(const Counters&, const Counters&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Counters& c) {
    return os << "completed=" << c.frames_completed << " dropped=" << c.frames_dropped
              << " datagrams=" << c.datagrams_received << " rejected=" << c.shards_rejected
              << " recovered=" << c.shards_recovered << " bytes=" << c.bytes_received;
  }
};

// The loads must follow the order in which Counters declares its fields. Each counter is loaded
// separately, so the result is one consistent picture only while nobody is polling the session.
Counters read(const SessionStats& s) {
  return {s.frames_completed.load(), s.frames_dropped.load(), s.datagrams_received.load(),
          s.shards_rejected.load(),  s.shards_recovered.load(), s.bytes_received.load()};
}

struct Mode {
  FecScheme scheme;
  bool encrypt;
};

// gtest finds this by argument lookup and uses it to show the parameter in its messages.
void PrintTo(const Mode& m, std::ostream* os) {
  *os << (m.scheme == FecScheme::Gf16 ? "Gf16" : "Gf8") << (m.encrypt ? " encrypted" : " plain");
}

class PollFrameEndToEnd : public ::testing::TestWithParam<Mode> {};

// Frames of many sizes, each frame's shards shuffled and some duplicated; in
// every block exactly as many shards are lost as its recovery shards make up
// for, and a few frames lose one more. What comes out and every counter is
// worked out here from what was sent.
TEST_P(PollFrameEndToEnd, ShuffledDuplicatedPartlyLostShards) {
  const Mode mode = GetParam();
  const SessionConfig config = config_for(mode.scheme, mode.encrypt);
  LoopbackHost host(config);
  const auto codec = codec_for(mode.scheme);
  testkit::ShardScript script(mode.encrypt ? 71 : 72);

  constexpr std::uint32_t kFrames = 30;
  // Frames 3 and 10 end up 26 and 19 behind the last index, 29, and are counted as dropped. Frame
  // 26 is only 3 behind, so it is neither completed nor dropped.
  const std::set<std::uint32_t> lost_frames = {3, 10, 26};  // 26 stays inside the window
  std::vector<EncodedFrame> expected;
  Counters want;

  for (std::uint32_t index = 0; index < kFrames; ++index) {
    // Frames 5 and 6 fix the edge sizes, empty and one byte; each is one data shard and one
    // recovery shard. A frame of 90000 bytes takes 75 data shards, in blocks of 32, 32 and 11.
    const std::size_t len = index == 5 ? 0 : index == 6 ? 1 : script.uniform(1, 90'000);
    EncodedFrame frame{testkit::random_bytes(len, index + 1000), 1'000'000ull * index, index, index % 16};
    auto shards = testkit::slice(frame.data, {.frame_index = index, .capture_time_ns = frame.capture_time_ns, .flags = frame.flags},
                                 {.shard_payload = config.shard_payload,
                                  .max_data_per_block = config.max_data_per_block,
                                  .recovery_percent = config.recovery_percent},
                                 *codec);
    // Lose exactly `recovery` shards of every block; one more in one block
    // of a lost frame.
    std::map<std::uint16_t, std::vector<Wire>> blocks;
    // Grouping by the header's block index lets the loss be set for each block on its own.
    for (auto& s : shards) blocks[testkit::header_of(s).block_index].push_back(std::move(s));
    const std::uint16_t short_block = static_cast<std::uint16_t>(script.uniform(0, blocks.size() - 1));
    std::vector<Wire> kept;
    std::uint64_t recovered_in_frame = 0;
    for (auto& [b, members] : blocks) {
      const auto h = testkit::header_of(members.front());
      script.shuffle(members);
      const bool short_one = lost_frames.contains(index) && b == short_block;
      // Members are already shuffled, so dropping from the front loses a mix of data and recovery
      // shards. A block of 32 + 8 that loses 8 keeps 32, just enough to rebuild; losing 9 leaves
      // 31, and the frame can never complete.
      const std::size_t drop = h.recovery_shards + (short_one ? 1u : 0u);
      std::uint64_t data_dropped = 0;
      // Only lost data shards have to be rebuilt, so lost recovery shards do not count.
      for (std::size_t i = 0; i < drop; ++i) data_dropped += testkit::header_of(members[i]).shard_index < h.data_shards;
      // In a lost frame the blocks other than the short one are still rebuilt, and their shards
      // count as recovered although the frame never comes out.
      if (!short_one) recovered_in_frame += data_dropped;
      kept.insert(kept.end(), members.begin() + long(drop), members.end());
    }
    // A shard is taken once: its frame completes with the last of the kept
    // shards to arrive, and any copy after that is refused.
    const std::size_t unique = kept.size();
    script.duplicate(kept, 0.15);
    script.shuffle(kept);
    if (!lost_frames.contains(index)) {
      std::set<std::pair<std::uint16_t, std::uint16_t>> seen;
      std::size_t at = 0;
      // Replays the arrival order up to the shard that completes the frame. With 10 distinct
      // shards among 12 sent, if the tenth new one is the 11th to arrive, one copy is left over
      // and is rejected. Copies that arrive before completion are not counted as rejected.
      while (seen.size() < unique) {
        const auto h = testkit::header_of(kept[at++]);
        seen.insert({h.block_index, h.shard_index});
      }
      want.shards_rejected += kept.size() - at;
      want.frames_completed += 1;
      expected.push_back(frame);
    } else if (kFrames - 1 - index > 16) {
      want.frames_dropped += 1;
    }
    want.shards_recovered += recovered_in_frame;
    want.datagrams_received += kept.size();
    // Bytes are counted as plaintext, header plus payload, so the figure is the same with and
    // without encryption.
    want.bytes_received += kept.size() * (kShardHeaderBytes + config.shard_payload);
    // Nothing is polled until all frames are sent, so everything has to fit in the socket's
    // receive buffer; a datagram lost there would upset the expected counts.
    host.send_shards(kept);
  }

  const auto got = host.drain();
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].frame_index, expected[i].frame_index);
    EXPECT_EQ(got[i].capture_time_ns, expected[i].capture_time_ns);
    EXPECT_EQ(got[i].flags, expected[i].flags);
    EXPECT_TRUE(got[i].data == expected[i].data) << "frame " << expected[i].frame_index;
  }
  EXPECT_EQ(read(host.session().stats()), want);
  // Without these two checks the test could pass while no shard was ever rebuilt or refused.
  EXPECT_GT(want.shards_recovered, 0u);
  EXPECT_GT(want.shards_rejected, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, PollFrameEndToEnd,
                         ::testing::Values(Mode{FecScheme::Gf8, true}, Mode{FecScheme::Gf8, false},
                                           Mode{FecScheme::Gf16, true}, Mode{FecScheme::Gf16, false}),
                         [](const auto& param_info) {
                           // gtest allows only letters, digits and underscores in these names, so
                           // the spaced text from PrintTo cannot serve here.
                           return std::string(param_info.param.scheme == FecScheme::Gf16 ? "Gf16" : "Gf8") +
                                  (param_info.param.encrypt ? "Encrypted" : "Plain");
                         });

// One single-shard frame's plaintext.
Wire one_shard_frame(std::uint32_t index, std::size_t shard_payload) {
  reed_solomon::Gf8Codec codec;
  // Half a payload of data fits one shard, and the rest of the payload is padding. With no
  // recovery shards the choice of codec makes no difference.
  auto bytes = testkit::random_bytes(shard_payload / 2, index);
  auto shards = testkit::slice(bytes, {.frame_index = index, .capture_time_ns = 7, .flags = 0},
                               {.shard_payload = shard_payload, .max_data_per_block = 1, .recovery_percent = 0}, codec);
  return shards.front();
}

TEST(PollFrame, FirstCallOnAnIdleSocketIsNoFrame) {
  LoopbackHost host(config_for(FecScheme::Gf8, true));
  EXPECT_EQ(host.session().poll_frame().error(), CoreError::no_frame());
  EXPECT_EQ(host.session().poll_frame().error(), CoreError::no_frame());
  EXPECT_EQ(read(host.session().stats()), Counters{});
}

TEST(PollFrame, SkippedDatagramsMoveNoCounter) {
  const SessionConfig config = config_for(FecScheme::Gf8, true, 1984);
  LoopbackHost host(config);
  const Wire good = one_shard_frame(1, 1984);
  SessionConfig other = config;
  other.session_key[0] ^= 0xFF;
  lumivar::testhost::HostSealer wrong_key(other.session_key, other.session_id);
  lumivar::testhost::HostSealer client_side(config.session_key, config.session_id, Role::Client);
  // Sealed first but sent last. It shares its sequence number with truncated_tag and follows
  // datagrams numbered 5 and 6, so its delivery shows that the skipped ones did not use up its
  // number or move the session past it.
  Wire sealed = host.wrap(good);
  Wire truncated_tag(sealed.begin(), sealed.end() - 1);
  Wire oversized = host.wrap(Wire(good.begin(), good.end()));
  oversized.push_back(0);  // 2049 bytes
  host.send_raw({
      oversized,
      Wire(3000, 0xAB),               // cut to 2049 by the socket
      Wire(7, 1),                     // no room for a sequence number
      Wire(8, 1),                     // a sequence number and an empty body
      Wire(24, 1),                    // a tag's worth of garbage
      truncated_tag,
      wrong_key.seal(5, good),
      client_side.seal(6, good),      // the client's own role bit
  });
  host.drain(50ms);
  // Not even datagrams_received moves: in an encrypted session a datagram counts only once it has
  // been opened.
  EXPECT_EQ(read(host.session().stats()), Counters{});

  // 8 bytes of sequence number, 40 of header, 1984 of payload and 16 of tag: exactly the longest
  // datagram accepted, one byte less than the oversized ones above.
  ASSERT_EQ(sealed.size(), 2048u);
  host.send_raw({sealed});
  const auto frames = host.drain(50ms);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(read(host.session().stats()), (Counters{1, 0, 1, 0, 0, 40 + 1984}));
}

TEST(PollFrame, PlainSessionCountsWhatItHandsOn) {
  LoopbackHost host(config_for(FecScheme::Gf8, false, 1200));
  Wire longest = one_shard_frame(2, 1200);
  // Header and payload take 1240 bytes, so 808 extra zeros follow. They are ignored for the frame
  // but still counted in bytes_received.
  longest.resize(2048, 0);  // bytes after the payload are ignored
  Wire too_long = longest;
  too_long.push_back(0);
  host.send_raw({Wire(30, 0xC9), too_long, longest});
  const auto frames = host.drain(50ms);
  ASSERT_EQ(frames.size(), 1u);
  // The 30-byte datagram is counted, then refused by the reassembler; the
  // 2049-byte one is skipped without a trace.
  EXPECT_EQ(read(host.session().stats()), (Counters{1, 0, 2, 1, 0, 30 + 2048}));
}

// Wraps the session's socket to watch what poll_frame asks of it.
class WatchedSocket final : public transport::DatagramSocket {
 public:
  explicit WatchedSocket(std::unique_ptr<transport::DatagramSocket> inner) : inner_(std::move(inner)) {}
  // One receive call: the sizes of the spans passed in, the datagrams received, and the address of
  // the first buffer, which shows whether buffers are reused.
  struct Call {
    std::size_t buffers, lengths, got;
    const std::uint8_t* first;
  };
  // Must be set before the first receive, and the vector must outlive the polling; tests declare
  // it ahead of the host.
  std::vector<Call>* calls = nullptr;

  Result<bool> send(transport::Datagram d) override { return inner_->send(d); }
  Result<std::size_t> send_batch(std::span<const transport::Datagram> d) override { return inner_->send_batch(d); }
  Result<std::size_t> send_batch_gso(std::span<const transport::Datagram> d) override { return inner_->send_batch_gso(d); }
  Result<std::optional<std::vector<std::uint8_t>>> recv() override { return inner_->recv(); }
  Result<std::size_t> recv_batch(std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> lengths) override {
    auto r = inner_->recv_batch(buffers, lengths);
    // One byte more than the longest datagram accepted, so a longer one, cut to fit, can still be
    // told from a full-sized one.
    for (const auto& b : buffers) EXPECT_EQ(b.size(), 2049u);
    // A failed read is recorded as 0 datagrams, the same as an empty one.
    calls->push_back({buffers.size(), lengths.size(), r.value_or(0), buffers.empty() ? nullptr : buffers[0].data()});
    return r;
  }

 private:
  std::unique_ptr<transport::DatagramSocket> inner_;
};

TEST(PollFrame, DrainsInBatchesOf32IntoTheSameBuffers) {
  // 40 single-shard frames pending: every call returns a frame, and the
  // socket is read twice (32, then 8) plus once more to find it empty.
  std::vector<WatchedSocket::Call> calls;
  LoopbackHost host(config_for(FecScheme::Gf8, true, 1200), [&](std::unique_ptr<transport::UdpTransport> udp) {
    auto watched = std::make_unique<WatchedSocket>(std::move(udp));
    watched->calls = &calls;
    return watched;
  });
  DataSession* session = &host.session();

  std::vector<Wire> shards;
  for (std::uint32_t i = 0; i < 40; ++i) shards.push_back(one_shard_frame(i, 1200));
  host.send_shards(shards);
  // Gives all 40 datagrams time to be pending, so that the first read can fill its batch.
  std::this_thread::sleep_for(100ms);

  // The first call reads 32 datagrams and returns one frame; the next 31 are served from that
  // batch. Call 33 makes the second read, for the remaining 8.
  for (std::uint32_t i = 0; i < 40; ++i) {
    auto f = session->poll_frame();
    ASSERT_TRUE(f.has_value()) << i << " " << f.error().debug();
    EXPECT_EQ(f->frame_index, i);
  }
  EXPECT_EQ(session->poll_frame().error(), CoreError::no_frame());
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].got, 32u);
  EXPECT_EQ(calls[1].got, 8u);
  EXPECT_EQ(calls[2].got, 0u);
  for (const auto& c : calls) {
    EXPECT_EQ(c.buffers, 32u);
    EXPECT_EQ(c.lengths, 32u);
    EXPECT_EQ(c.first, calls[0].first);
  }
  EXPECT_EQ(session->stats().frames_completed.load(), 40u);
}

TEST(PollFrame, OneFrameOfFortyShardsSpansTwoBatchesInOneCall) {
  // 40 data shards to a block and no recovery: one block that needs every shard, so the call has
  // to go on to a second batch before it has a frame.
  const SessionConfig config = config_for(FecScheme::Gf8, true, 1200, 40, 0);
  LoopbackHost host(config);
  reed_solomon::Gf8Codec codec;
  const auto bytes = testkit::random_bytes(40 * 1200, 3);
  auto shards = testkit::slice(bytes, {.frame_index = 9, .capture_time_ns = 1, .flags = 0},
                               {.shard_payload = 1200, .max_data_per_block = 40, .recovery_percent = 0}, codec);
  ASSERT_EQ(shards.size(), 40u);
  host.send_shards(shards);
  std::this_thread::sleep_for(100ms);
  auto f = host.session().poll_frame();
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->data == bytes);
  EXPECT_EQ(host.session().stats().datagrams_received.load(), 40u);
}

}  // namespace
}  // namespace lumivar::core::session

namespace lumivar::core::session {
namespace {

// A socket that never runs dry (whatever fills it) must not keep one call
// busy: after kMaxBatchesPerPoll receive calls poll_frame answers NoFrame as
// an empty socket does, and the next call goes on where it stopped.
TEST(PollFrame, OneCallTakesABoundedNumberOfBatches) {
  std::vector<WatchedSocket::Call> calls;
  const SessionConfig config = config_for(FecScheme::Gf8, true, 1200);
  LoopbackHost host(config, [&](std::unique_ptr<transport::UdpTransport> udp) {
    auto watched = std::make_unique<WatchedSocket>(std::move(udp));
    watched->calls = &calls;
    return watched;
  });
  // Two batches more than one call may take, so the first call must stop with datagrams still
  // pending.
  constexpr std::size_t kGarbage = (kMaxBatchesPerPoll + 2) * kRxBatch;
  host.send_raw(std::vector<Wire>(kGarbage, Wire(300, 0x5C)));  // none opens
  std::this_thread::sleep_for(100ms);

  EXPECT_EQ(host.session().poll_frame().error(), CoreError::no_frame());
  ASSERT_EQ(calls.size(), kMaxBatchesPerPoll);
  for (const auto& c : calls) EXPECT_EQ(c.got, kRxBatch);
  EXPECT_EQ(host.session().poll_frame().error(), CoreError::no_frame());
  // The second call adds three reads: the two batches left over and the empty one that ends it.
  ASSERT_EQ(calls.size(), kMaxBatchesPerPoll + 3);  // the rest, then an empty read
  EXPECT_EQ(calls.back().got, 0u);

  // A frame behind the bound arrives over several calls, whole.
  reed_solomon::Gf8Codec codec;
  // 600 shards make 18 blocks of 32 and one of 24. With no recovery shards, the frame is whole
  // only if nothing is lost between calls.
  const auto bytes = testkit::random_bytes(600 * 1200, 8);
  const auto shards = testkit::slice(bytes, {.frame_index = 4, .capture_time_ns = 1, .flags = 0},
                                     {.shard_payload = 1200, .max_data_per_block = 32, .recovery_percent = 0}, codec);
  ASSERT_GT(shards.size(), kMaxBatchesPerPoll * kRxBatch);
  host.send_shards(shards);
  std::this_thread::sleep_for(100ms);
  std::size_t empty_answers = 0;
  std::optional<EncodedFrame> frame;
  // The limit of 10 only keeps a failing run from looping forever.
  for (int i = 0; i < 10 && !frame; ++i) {
    auto r = host.session().poll_frame();
    if (r) {
      frame = std::move(*r);
    } else {
      ++empty_answers;
    }
  }
  ASSERT_TRUE(frame);
  // Holds while 600 shards are more than one call may take but no more than two calls may.
  EXPECT_EQ(empty_answers, 1u);
  EXPECT_TRUE(frame->data == bytes);
}

TEST(PollFrame, WaitsOnTheSocketUntilADatagramIsPending) {
  LoopbackHost host(config_for(FecScheme::Gf8, true));
  EXPECT_EQ(host.session().wait_readable(2ms), false);
  // These bytes would not open as a shard: the wait reports a pending datagram, not a frame that
  // is ready.
  host.send_raw({Wire(100, 1)});
  EXPECT_EQ(host.session().wait_readable(10s), true);
}

}  // namespace
}  // namespace lumivar::core::session
