// The software decoder on real HEVC from the test host's encoder: pictures
// match the host's source, the scaler follows the stream's size, and bad
// access units cost one frame each.

#include <variant>

#include <gtest/gtest.h>

#include "client/video/software_decoder.h"
#include "testhost/pattern/test_pattern.h"
#include "testhost/video/video_stream.h"
#include "tests/testkit/video_testkit.h"

namespace lumivar::client::video {
namespace {

using testhost::pattern::read_frame_number;
using testhost::pattern::render;

// Returns null after recording a failure, since a gtest ASSERT cannot be used in a function that
// returns a value. Callers therefore assert the pointer before using it.
std::unique_ptr<SoftwareDecoder> open_decoder() {
  auto decoder = SoftwareDecoder::open();
  EXPECT_TRUE(decoder.has_value()) << decoder.error().chain_text();
  return decoder ? std::move(*decoder) : nullptr;
}

// The picture's PSNR against the source of the frame number it shows.
double psnr_of(const Rgba& picture) {
  // The frame number is read back from the picture itself. If it cannot be read the result is 0,
  // which fails the 35 dB checks.
  const auto n = read_frame_number(picture.data, picture.stride, picture.width, picture.height);
  if (!n) return 0;
  // Renders the source at the picture's own size, so the same helper serves 360p and 720p.
  return testkit::psnr(render(*n, picture.width, picture.height), picture.data, picture.stride);
}

TEST(SoftwareDecoder, EveryAccessUnitBecomesOneRgbaPictureOfTheSourceFrame) {
  auto decoder = open_decoder();
  ASSERT_TRUE(decoder);
  const auto units = testkit::hevc_fixture("360p");
  for (std::uint32_t n = 0; n < units.size(); ++n) {
    // The result has three layers: an error, no picture yet, or a picture whose variant holds Rgba
    // here. Both outer layers are asserted before the double dereference.
    auto decoded = decoder->decode(units[n]);
    ASSERT_TRUE(decoded.has_value()) << n << ": " << decoded.error().message();
    ASSERT_TRUE(decoded->has_value()) << n;
    const Rgba& picture = std::get<Rgba>(**decoded);
    EXPECT_EQ(picture.width, 640u);
    EXPECT_EQ(picture.height, 360u);
    // 640 pixels of 4 bytes make 2560, already a multiple of 64, so these rows carry no padding.
    EXPECT_EQ(picture.stride, 2560u);
    ASSERT_EQ(picture.data.size(), std::size_t{picture.stride} * picture.height);
    // Unit n must show frame n at once; a decoder that delayed or reordered pictures would fail
    // here.
    EXPECT_EQ(read_frame_number(picture.data, picture.stride, picture.width, picture.height), n);
    EXPECT_GE(psnr_of(picture), 35.0) << n;
    // Full range: the bar code's white and black reach the ends.
    EXPECT_GE(picture.data[0], 250);
  }
  EXPECT_EQ(decoder->scalers_created(), 1u);
}

TEST(SoftwareDecoder, ASizeChangeMakesANewScaler) {
  auto decoder = open_decoder();
  ASSERT_TRUE(decoder);
  const auto small = testkit::hevc_fixture("360p");
  const auto large = testkit::hevc_fixture("720p");
  struct Step {
    // A reference into small or large, which both outlive the steps.
    const std::vector<std::uint8_t>& unit;
    std::uint32_t width;
    std::size_t scalers;
  };
  // Going back to 640 makes a third scaler: the earlier one is not kept for reuse. Each change of
  // size happens at a stream's first unit, which can be decoded without earlier ones.
  const Step steps[] = {
      {small[0], 640, 1}, {small[1], 640, 1}, {large[0], 1280, 2}, {large[1], 1280, 2}, {small[0], 640, 3},
  };
  for (const Step& step : steps) {
    auto decoded = decoder->decode(step.unit);
    ASSERT_TRUE(decoded.has_value() && decoded->has_value());
    const Rgba& picture = std::get<Rgba>(**decoded);
    EXPECT_EQ(picture.width, step.width);
    EXPECT_GE(psnr_of(picture), 35.0);
    EXPECT_EQ(decoder->scalers_created(), step.scalers);
  }
}

TEST(SoftwareDecoder, BadAccessUnitsAreOneFrameEachAndTheNextKeyframeHeals) {
  const auto units = testkit::hevc_fixture("360p");
  struct Case {
    const char* name;
    std::vector<std::uint8_t> unit;
    const char* error;  // nullptr: FFmpeg conceals the damage and reports nothing
  };
  const Case cases[] = {
      {"random", testhost::video::spoil_access_unit(units[5], testhost::video::Damage::Random, 5),
       "send_packet: Invalid data found when processing input"},
      {"empty", {}, "send_packet: Invalid argument"},
      {"corrupt", testhost::video::spoil_access_unit(units[5], testhost::video::Damage::Corrupt, 5), nullptr},
      {"truncated", testhost::video::spoil_access_unit(units[5], testhost::video::Damage::Truncate, 5), nullptr},
  };
  // Each kind of damage gets a fresh decoder, so one case cannot affect the next. The bad unit
  // takes the place of unit 5, after 0 to 4 have decoded.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoder = open_decoder();
    ASSERT_TRUE(decoder);
    for (std::size_t n = 0; n < 5; ++n) ASSERT_TRUE(decoder->decode(units[n]).has_value());
    auto bad = decoder->decode(c.unit);
    // For concealed damage the result is deliberately left unchecked; what counts is that the
    // following units decode.
    if (c.error != nullptr) {
      ASSERT_FALSE(bad.has_value());
      EXPECT_EQ(bad.error().message(), c.error);
    }
    // Pictures keep coming; the keyframe at 30 (the stream has one every
    // 30) restores the source.
    for (std::size_t n = 6; n < units.size(); ++n) {
      auto decoded = decoder->decode(units[n]);
      ASSERT_TRUE(decoded.has_value()) << n << ": " << decoded.error().message();
      ASSERT_TRUE(decoded->has_value()) << n;
      // Frames 6 to 29 may still build on the damaged one, so they need to exist but not to
      // resemble the source. From the keyframe on, 35 dB is required again.
      if (n >= 30) {
        EXPECT_GE(psnr_of(std::get<Rgba>(**decoded)), 35.0) << n;
      }
    }
  }
}

// Unit 1 depends on unit 0. Decoding it alone is not an error but an empty result, and the decoder
// still works when the keyframe arrives.
TEST(SoftwareDecoder, ADecoderThatHasSeenNoKeyframeYieldsNothing) {
  auto decoder = open_decoder();
  ASSERT_TRUE(decoder);
  const auto units = testkit::hevc_fixture("360p");
  auto decoded = decoder->decode(units[1]);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_FALSE(decoded->has_value());
  decoded = decoder->decode(units[0]);
  ASSERT_TRUE(decoded.has_value() && decoded->has_value());
}

TEST(SoftwareDecoder, RgbaRowsAreWholeMultiplesOf64Bytes) {
  // The byte width is rounded up: 17 pixels take 68 bytes and get 128, 1366 take 5464 and get
  // 5504, while 16 take exactly 64 and stay there.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{1, 64}, {16, 64}, {17, 128}, {640, 2560}, {1366, 5504}, {1920, 7680}};
  for (const auto& [width, stride] : cases) EXPECT_EQ(rgba_stride(width), stride) << width;
}

}  // namespace
}  // namespace lumivar::client::video
