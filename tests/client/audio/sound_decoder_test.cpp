/*
 * Checks that Opus packets decode to the right channels and that failures carry readable text. The
 * test host's encoder supplies the packets, so a disagreement about streams or channel order shows
 * up as sound on the wrong channel. Stereo goes through libopus's plain decoder and 5.1 through
 * its multistream one, which the error prefixes reveal. decode writes interleaved floats into the
 * caller's scratch buffer and returns the number of samples per channel.
 */
#include "client/audio/sound_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "client/audio/opus_error.h"
#include "client/audio/sound_layout.h"
#include "testhost/sound/opus_sound.h"
#include "testhost/sound/tone.h"

namespace lumivar::client::audio {
namespace {

struct LayoutCase {
  std::size_t channels;
  std::size_t tone_channel;
};

class SurroundDecoding : public ::testing::TestWithParam<LayoutCase> {};

// The host's packets for each layout come out with the tone on the channel
// it was put on and silence on every other one: streams, coupling and
// mapping agree with the host's encoder.
TEST_P(SurroundDecoding, ToneStaysOnItsChannel) {
  const auto [channels, tone_channel] = GetParam();
  auto encoder = testhost::OpusSoundEncoder::create(channels);
  ASSERT_TRUE(encoder);
  auto decoder = SoundDecoder::create(channels);
  ASSERT_TRUE(decoder) << decoder.error().message();
  EXPECT_EQ(decoder->channels(), channels);

  // The mask has one bit per channel: tone channel 3 gives 8, leaving the others silent.
  testhost::ToneGenerator tone({.frequency_hz = 1000.0, .amplitude = 0.5f, .channel_mask = 1u << tone_channel}, channels);
  // Room for the longest frame on every channel, although these packets fill only 960 samples of
  // each.
  std::vector<float> scratch(channels * kMaxFrameSamples);
  std::vector<float> heard;
  for (int packet = 0; packet < 25; ++packet) {
    auto decoded = decoder->decode(encoder->encode(tone.next(960)), scratch);
    ASSERT_TRUE(decoded) << decoded.error().message();
    ASSERT_EQ(*decoded, 960u);
    // The first five packets, 100 ms, are skipped so the codec's start-up does not disturb the
    // measurements. The other 20 leave 19,200 samples per channel.
    if (packet >= 5) heard.insert(heard.end(), scratch.begin(), scratch.begin() + static_cast<long>(960 * channels));
  }
  for (std::size_t c = 0; c < channels; ++c) {
    const auto one = testhost::channel_of(heard, channels, c);
    if (c == tone_channel) {
      EXPECT_NEAR(testhost::estimate_frequency(one), 1000.0, 1.0) << "channel " << c;
      // A sine of amplitude 0.5 has an RMS of about 0.35, so 0.25 allows for coding loss yet stays
      // far above the 0.01 permitted on the silent channels.
      EXPECT_GT(testhost::rms(one), 0.25) << "channel " << c;
    } else {
      EXPECT_LT(testhost::rms(one), 0.01) << "channel " << c << " of " << channels;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, SurroundDecoding,
                         ::testing::Values(LayoutCase{2, 0}, LayoutCase{2, 1}, LayoutCase{6, 2}, LayoutCase{6, 3},
                                           LayoutCase{6, 5}, LayoutCase{8, 4}, LayoutCase{8, 7}),
                         [](const auto& param_info) {
                           return "channels" + std::to_string(param_info.param.channels) + "_tone_on_" +
                                  std::to_string(param_info.param.tone_channel);
                         });

// A coupled stream carries two channels and any other stream one: 5.1 has 2 pairs and 2 singles,
// 7.1 has 3 pairs and 2 singles. Stereo has no surround layout, and callers must expect an empty
// result for it.
TEST(SoundDecoder, LayoutTables) {
  const auto s51 = surround_layout(6);
  ASSERT_TRUE(s51);
  EXPECT_EQ(s51->streams, 4);
  EXPECT_EQ(s51->coupled_streams, 2);
  EXPECT_EQ(std::vector<std::uint8_t>(s51->mapping.begin(), s51->mapping.end()),
            (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5}));
  const auto s71 = surround_layout(8);
  ASSERT_TRUE(s71);
  EXPECT_EQ(s71->streams, 5);
  EXPECT_EQ(s71->coupled_streams, 3);
  EXPECT_EQ(s71->mapping.size(), 8u);
  EXPECT_FALSE(surround_layout(2));

  using S = Speaker;
  const auto p = [](std::size_t ch) { auto s = speaker_positions(ch); return std::vector<S>(s.begin(), s.end()); };
  EXPECT_EQ(p(2), (std::vector<S>{S::FL, S::FR}));
  EXPECT_EQ(p(6), (std::vector<S>{S::FL, S::FR, S::FC, S::LFE, S::RL, S::RR}));
  EXPECT_EQ(p(8), (std::vector<S>{S::FL, S::FR, S::FC, S::LFE, S::RL, S::RR, S::SL, S::SR}));
}

// No bytes stand for a lost packet, which libopus fills in for as long as the output has room. The
// scratch buffer's size therefore sets the result: 5,760 samples per channel, or 120 ms at 48 kHz,
// whatever the channel count.
TEST(SoundDecoder, EmptyPacketIsConcealedAtTheFullFrameSize) {
  for (std::size_t channels : {2u, 6u, 8u}) {
    auto decoder = SoundDecoder::create(channels);
    ASSERT_TRUE(decoder);
    std::vector<float> scratch(channels * kMaxFrameSamples, 1.0f);
    auto decoded = decoder->decode({}, scratch);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, 5'760u) << channels;
  }
}

// Both decoders report a bad packet as an error value, so the caller can read the message and
// carry on.
TEST(SoundDecoder, MalformedPacketsFailWithLibopusText) {
  auto stereo = SoundDecoder::create(2);
  std::vector<float> scratch(2 * kMaxFrameSamples);
  // Code 3 (frame count follows) with zero frames is no packet.
  const std::vector<std::uint8_t> zero_frames{0x03, 0x00};
  auto bad = stereo->decode(zero_frames, scratch);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "opus_decode_float: corrupted stream");

  auto surround = SoundDecoder::create(6);
  std::vector<float> wide(6 * kMaxFrameSamples);
  auto encoder = testhost::OpusSoundEncoder::create(2);
  testhost::ToneGenerator tone({}, 2);
  // A stereo packet lacks the other streams a 5.1 packet carries.
  auto wrong = surround->decode(encoder->encode(tone.next(960)), wide);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "opus_multistream_decode_float: corrupted stream");
}

// The text is the given function name, a colon and libopus's wording. Codes outside the known
// range, positive ones included, must still give a text.
TEST(OpusErrorText, NamesTheFunctionAndLibopusText) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {-1, "opus_decode_float: invalid argument"},
      {-2, "opus_decode_float: buffer too small"},
      {-3, "opus_decode_float: internal error"},
      {-4, "opus_decode_float: corrupted stream"},
      {-5, "opus_decode_float: request not implemented"},
      {-6, "opus_decode_float: invalid state"},
      {-7, "opus_decode_float: memory allocation failed"},
      // Outside -1..-7: libopus's "unknown error".
      {-8, "opus_decode_float: unknown error"},
      {-100, "opus_decode_float: unknown error"},
      {1, "opus_decode_float: unknown error"},
  };
  // The code is printed on failure because several cases share the same expected text.
  for (const auto& c : cases) EXPECT_EQ(opus_error_text("opus_decode_float", c.code), c.text) << c.code;
}

}  // namespace
}  // namespace lumivar::client::audio
