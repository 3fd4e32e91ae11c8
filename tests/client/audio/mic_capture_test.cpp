/*
 * Checks how captured stereo bytes become numbered, time-stamped Opus packets. Each test feeds
 * bytes or a fake PipeWire buffer into one MicState, which holds samples between calls until 1,920
 * of them, 20 ms of stereo, make a packet. Its callback then appends the packet to a list, so the
 * tests compare what was sent with what is still waiting. The buffer tests enter one step earlier,
 * where the byte count is worked out.
 */
#include "client/audio/mic_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/support/log.h"
#include "testhost/sound/opus_sound.h"
#include "testhost/sound/tone.h"

namespace lumivar::client::audio {
namespace {

struct Sent {
  std::uint32_t seq;
  std::uint64_t timestamp_ns;
  std::vector<std::uint8_t> opus;
};

std::vector<std::uint8_t> bytes_of(const std::vector<float>& samples) {
  std::vector<std::uint8_t> out(samples.size() * sizeof(float));
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

// The encoder's callback writes to sent_ through this, so sent_ is declared before state_: it is
// built first and destroyed last.
class MicCapture : public ::testing::Test {
 protected:
  MicCapture() : state_(std::move(*VoiceEncoder::create()), [this](std::uint32_t seq, std::uint64_t ts, std::vector<std::uint8_t> opus) {
    sent_.push_back({seq, ts, std::move(opus)});
  }) {}

  void feed(std::size_t frames) { take_mic_samples(state_, bytes_of(tone_.next(frames))); }

  testhost::ToneGenerator tone_{{.frequency_hz = 440.0, .amplitude = 0.4f}, 2};
  std::vector<Sent> sent_;
  MicState state_;
};

// 1,000 samples are too few for a packet and stay queued. The second call brings 2,000, of which
// 1,920 are encoded and 80 wait for the next call.
TEST_F(MicCapture, TwoSmallCallbacksMakeOneFrame) {
  feed(500);  // 1,000 samples
  EXPECT_TRUE(sent_.empty());
  feed(500);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].seq, 0u);
  EXPECT_FALSE(sent_[0].opus.empty());
  EXPECT_EQ(state_.samples.size(), 80u);
}

// 3,840 samples are exactly two packets, so one call must loop until less than a packet is left.
TEST_F(MicCapture, OneLargeCallbackMakesConsecutivePackets) {
  const auto before = wall_clock_ns();
  feed(1'920);  // 3,840 samples
  const auto after = wall_clock_ns();
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].seq, 0u);
  EXPECT_EQ(sent_[1].seq, 1u);
  // Wall-clock time stamps, read one after the other.
  EXPECT_LE(before, sent_[0].timestamp_ns);
  EXPECT_LE(sent_[0].timestamp_ns, sent_[1].timestamp_ns);
  EXPECT_LE(sent_[1].timestamp_ns, after);
  EXPECT_TRUE(state_.samples.empty());
}

// 48,000 frames are one second, hence 50 packets. The first five decoded packets, 9,600 samples,
// are left out of the frequency estimate.
TEST_F(MicCapture, PacketsAre20MsOfTheCapturedSound) {
  feed(48'000);
  ASSERT_EQ(sent_.size(), 50u);
  auto decoder = testhost::OpusSoundDecoder::create(2);
  std::vector<float> heard;
  for (std::size_t i = 0; i < sent_.size(); ++i) {
    EXPECT_EQ(sent_[i].seq, i);
    const auto d = decoder->decode(sent_[i].opus);
    ASSERT_TRUE(d.error.empty()) << d.error;
    EXPECT_EQ(d.samples.size(), 1'920u);
    heard.insert(heard.end(), d.samples.begin(), d.samples.end());
  }
  // Past the codec's start-up, both channels carry the tone.
  const std::span<const float> settled(heard.data() + 9'600, heard.size() - 9'600);
  EXPECT_NEAR(testhost::estimate_frequency(testhost::channel_of(settled, 2, 0)), 440.0, 1.0);
  EXPECT_NEAR(testhost::estimate_frequency(testhost::channel_of(settled, 2, 1)), 440.0, 1.0);
}

// 960 floats are 3,840 bytes; cutting three leaves 3,837, which is 959 whole floats and one stray
// byte that must not become a sample.
TEST_F(MicCapture, OnlyWholeSamplesAreTaken) {
  auto bytes = bytes_of(tone_.next(480));
  bytes.resize(bytes.size() - 3);
  take_mic_samples(state_, bytes);
  EXPECT_EQ(state_.samples.size(), 959u);
}

// A capture buffer as PipeWire hands it to the process callback.
struct FakeBuffer {
  // data and buffer point into this object's own members, so it has to be used where it was built;
  // a copy would still point at the first one.
  FakeBuffer(const std::vector<float>& samples, std::uint32_t chunk_bytes, std::uint32_t max_bytes) : memory(samples) {
    data.maxsize = max_bytes;
    data.data = memory.data();
    data.chunk = &chunk;
    chunk.size = chunk_bytes;
    chunk.offset = 64;  // not applied: reading starts at the memory's start
    buffer.n_datas = 1;
    buffer.datas = &data;
  }
  std::vector<float> memory;
  spa_chunk chunk{};
  spa_data data{};
  spa_buffer buffer{};
};

// The chunk limit of 4,002 bytes gives 1,000 samples, the maximum of 2,400 gives 600. Both stay
// below one packet, so everything read is still in state_.samples to be counted. An offset of 64
// bytes, if applied, would make sample 16 the first instead of 0.0.
TEST_F(MicCapture, ReadsTheSmallerOfChunkAndMaximumFromTheStart) {
  std::vector<float> samples(2'000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 4000.0f;
  FakeBuffer chunk_limited(samples, 1'000 * 4 + 2, 2'000 * 4);
  read_mic_buffer(state_, &chunk_limited.buffer);
  ASSERT_EQ(state_.samples.size(), 1'000u);
  EXPECT_EQ(state_.samples.front(), 0.0f);

  state_.samples.clear();
  FakeBuffer max_limited(samples, 2'000 * 4, 600 * 4);
  read_mic_buffer(state_, &max_limited.buffer);
  EXPECT_EQ(state_.samples.size(), 600u);

  state_.samples.clear();
  FakeBuffer unmapped(samples, 2'000 * 4, 2'000 * 4);
  unmapped.data.data = nullptr;
  read_mic_buffer(state_, &unmapped.buffer);
  EXPECT_TRUE(state_.samples.empty());
}

TEST_F(MicCapture, BrokenBufferIsLoggedAndTheNextCallbackRuns) {
  std::vector<std::string> errors;
  log::set_capture([&](const log::Event& e) {
    if (e.level == log::Level::Error) errors.emplace_back(std::string(e.target) + " " + std::string(e.message));
  });
  FakeBuffer broken(tone_.next(960), 960 * 8, 960 * 8);
  broken.data.chunk = nullptr;
  read_mic_buffer_guarded(state_, &broken.buffer);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "lumivar_client::audio panic in pipewire mic callback");

  FakeBuffer next(tone_.next(960), 960 * 8, 960 * 8);
  read_mic_buffer_guarded(state_, &next.buffer);
  EXPECT_EQ(errors.size(), 1u);
  // 960 stereo frames fill one packet. Its number is still 0, so the failed callback used up no
  // sequence number.
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].seq, 0u);
  log::set_capture({});
}

}  // namespace
}  // namespace lumivar::client::audio
