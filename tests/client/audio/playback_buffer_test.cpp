/*
 * Checks the playback callback from the PCM queue to the bytes PipeWire receives. Tests put chunks
 * in the sending end; the callback moves them all into the jitter buffer, which trims itself and
 * renders into the mapped memory, and then describes the result in the chunk header. The state
 * lives on between calls, so a second buffer continues where the first one stopped. Sizes are in
 * bytes, with 8 to a stereo frame, while the queue counts single samples.
 */
#include "client/audio/playback_callback.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/support/log.h"

namespace lumivar::client::audio {
namespace {

// A one-plane buffer as PipeWire hands it to the process callback.
struct FakeBuffer {
  // Memory starts at -1.0, a value no test sends, so samples the callback left alone can be told
  // from sound and from silence. The header starts with arbitrary values to show that the callback
  // overwrites them.
  explicit FakeBuffer(std::size_t max_bytes, bool mapped = true) : memory(max_bytes / sizeof(float), -1.0f) {
    data.maxsize = static_cast<std::uint32_t>(max_bytes);
    data.data = mapped ? memory.data() : nullptr;
    data.chunk = &chunk;
    chunk.size = 12345;
    chunk.stride = 1;
    chunk.offset = 7;
    buffer.n_datas = 1;
    buffer.datas = &data;
  }
  std::vector<float> memory;
  spa_chunk chunk{};
  spa_data data{};
  spa_buffer buffer{};
};

struct Fixture : ::testing::Test {
  // Members are built in declaration order: queue must come before state, which takes over its
  // receiving end. The sending end stays behind for the tests.
  Fixture() : queue(core::make_bounded_queue<PcmChunk>(kPcmQueueChunks)), state(std::move(queue.second), 2) {}
  std::pair<core::Sender<PcmChunk>, core::Receiver<PcmChunk>> queue;
  PlaybackState state;
  core::Sender<PcmChunk>& pcm_tx() { return queue.first; }
};

using PlaybackBuffer = Fixture;

// Six 20 ms packets of stereo, as the session sends them.
void send_packets(core::Sender<PcmChunk>& tx, std::size_t count, float value = 0.25f) {
  for (std::size_t i = 0; i < count; ++i) tx.try_send(PcmChunk(1'920, value));
}

// A request of 0 means no wish was given, so the buffer's own size decides: 480 samples. Of the
// 11,520 waiting, the oldest 3,840 are dropped to reach 7,680.
TEST_F(PlaybackBuffer, FillsTheWholeBufferWhenNothingWasRequested) {
  // Room for 240 stereo frames, with 120 ms waiting in 20 ms packets.
  send_packets(pcm_tx(), 6);
  FakeBuffer b(240 * 8);
  fill_playback_buffer(state, &b.buffer, 0);
  EXPECT_EQ(b.chunk.offset, 0u);
  EXPECT_EQ(b.chunk.stride, 8);
  EXPECT_EQ(b.chunk.size, 240u * 8);
  EXPECT_TRUE(std::all_of(b.memory.begin(), b.memory.end(), [](float x) { return x == 0.25f; }));
  // Trimmed to three packets and one more before the buffer took its 480.
  EXPECT_EQ(state.jitter.queued(), 7'680u - 480);
}

// 128 frames are 256 samples, so index 255 is the last one written and 256 keeps its marker.
TEST_F(PlaybackBuffer, FillsWhatPipeWireRequested) {
  // PipeWire 1.4 hands out 256 ms buffers and asks for one cycle of them.
  send_packets(pcm_tx(), 6);
  FakeBuffer b(12'288 * 8);
  fill_playback_buffer(state, &b.buffer, 128);
  EXPECT_EQ(b.chunk.size, 128u * 8);
  EXPECT_EQ(b.memory[255], 0.25f);
  EXPECT_EQ(b.memory[256], -1.0f);
  // A request larger than the buffer gets the buffer.
  FakeBuffer small(100 * 8);
  fill_playback_buffer(state, &small.buffer, 128);
  EXPECT_EQ(small.chunk.size, 100u * 8);
}

// With 1,000-sample chunks the target is 3,000 and the bound 4,000, so playing starts at once and
// nothing is trimmed. The first buffer takes 480 of the 1.0 samples; the second plays the other
// 520, then goes on to 2.0.
TEST_F(PlaybackBuffer, TakesEveryWaitingChunkInOrder) {
  for (float value : {1.0f, 2.0f, 3.0f, 4.0f}) pcm_tx().try_send(PcmChunk(1'000, value));
  FakeBuffer b(240 * 8);
  fill_playback_buffer(state, &b.buffer, 0);
  EXPECT_TRUE(std::all_of(b.memory.begin(), b.memory.end(), [](float x) { return x == 1.0f; }));
  EXPECT_EQ(state.jitter.queued(), 3'520u);
  EXPECT_EQ(state.pcm_rx.size(), 0u);
  FakeBuffer rest(440 * 8);
  fill_playback_buffer(state, &rest.buffer, 0);
  EXPECT_EQ(rest.memory[519], 1.0f);
  EXPECT_EQ(rest.memory[520], 2.0f);
}

// 8,005 bytes hold 1,000 whole frames, so 2,000 samples are written and the header reports 8,000
// bytes.
TEST_F(PlaybackBuffer, UsesTheMaximumSizeInWholeFrames) {
  send_packets(pcm_tx(), 10, 0.5f);
  FakeBuffer b(1'000 * 8 + 5);  // a partial frame at the end is left alone
  fill_playback_buffer(state, &b.buffer, 0);
  EXPECT_EQ(b.chunk.size, 1'000u * 8);
  EXPECT_EQ(b.memory[1'999], 0.5f);
  EXPECT_EQ(b.memory[2'000], -1.0f);
}

// The bound is then set by the packets alone: three of 1,920 and one more.
TEST_F(PlaybackBuffer, WithoutMemoryWritesNothingAndStillTrims) {
  send_packets(pcm_tx(), 6, 0.5f);
  FakeBuffer b(240 * 8, /*mapped=*/false);
  fill_playback_buffer(state, &b.buffer, 0);
  EXPECT_EQ(b.chunk.size, 0u);
  EXPECT_EQ(b.chunk.stride, 8);
  EXPECT_EQ(state.jitter.queued(), 7'680u);
}

// Neither a buffer with no planes nor a null one is an error, and neither takes sound out of the
// queue.
TEST_F(PlaybackBuffer, WithoutDataPlanesOnlyTakesTheChunks) {
  pcm_tx().try_send(PcmChunk(960, 0.5f));
  spa_buffer empty{};
  fill_playback_buffer(state, &empty, 0);
  EXPECT_EQ(state.jitter.queued(), 960u);
  fill_playback_buffer(state, nullptr, 0);
  EXPECT_EQ(state.jitter.queued(), 960u);
}

TEST_F(PlaybackBuffer, BrokenBufferIsLoggedAndTheNextCallbackRuns) {
  std::vector<std::string> errors;
  log::set_capture([&](const log::Event& e) {
    if (e.level == log::Level::Error) errors.emplace_back(std::string(e.target) + " " + std::string(e.message));
  });
  // Four packets are 7,680 samples, above the 5,760 target, so the later callback has sound to
  // play at once instead of waiting in silence.
  send_packets(pcm_tx(), 4, 0.5f);
  FakeBuffer broken(240 * 8);
  broken.data.chunk = nullptr;
  fill_playback_buffer_guarded(state, &broken.buffer, 0);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "lumivar_client::audio panic in pipewire playback callback");

  FakeBuffer next(240 * 8);
  fill_playback_buffer_guarded(state, &next.buffer, 0);
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(next.chunk.size, 240u * 8);
  EXPECT_EQ(next.memory.front(), 0.5f);
  log::set_capture({});
}

}  // namespace
}  // namespace lumivar::client::audio
