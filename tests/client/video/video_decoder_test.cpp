// Choosing the decoder from LUMIVAR_DECODER and falling back from VAAPI to
// software, with FFmpeg's real VAAPI failure on a machine without a GPU and
// a stand-in for a VAAPI decoder that fails mid-stream.

#include <sys/stat.h>

#include <deque>
#include <variant>

#include <gtest/gtest.h>

#include "client/video/software_decoder.h"
#include "client/video/vaapi_decoder.h"
#include "client/video/video_decoder.h"
#include "tests/testkit/log_capture.h"
#include "tests/testkit/video_testkit.h"

namespace lumivar::client::video {
namespace {

bool has_drm_device() {
  struct stat st{};
  return ::stat("/dev/dri", &st) == 0;
}

// Counts how often an opener is called.
FrameDecoderOpener counted(FrameDecoderOpener open, int& calls) {
  return [open = std::move(open), &calls] {
    ++calls;
    return open();
  };
}

// A VAAPI decoder's stand-in: each frame takes the next scripted outcome,
// true for a picture, false for a failure.
class ScriptedDecoder final : public FrameDecoder {
 public:
  explicit ScriptedDecoder(std::deque<bool>& script) : script_(script) {}
  AppResult<std::optional<DecodedFrame>> decode(std::span<const std::uint8_t>) override {
    const bool ok = !script_.empty() && script_.front();
    if (!script_.empty()) script_.pop_front();
    if (!ok) return std::unexpected(AppError("receive_frame: Input/output error"));
    return std::optional<DecodedFrame>(Rgba{.data = PictureBytes(64 * 2), .stride = 64, .width = 2, .height = 2});
  }

 private:
  std::deque<bool>& script_;
};

FrameDecoderOpener scripted(std::deque<bool>& script) {
  return [&script]() -> AppResult<std::unique_ptr<FrameDecoder>> { return std::make_unique<ScriptedDecoder>(script); };
}

TEST(VideoDecoderChoice, TheVariableDecidesWhetherVaapiIsTriedAndWhetherItsFailureIsFinal) {
  if (has_drm_device()) GTEST_SKIP() << "this machine has a DRM device; VAAPI may open";
  struct Case {
    std::optional<std::string_view> value;
    bool tries_vaapi;
    bool opens;  // else "LUMIVAR_DECODER=vaapi but VAAPI failed"
  };
  const Case cases[] = {
      {std::nullopt, true, true}, {"software", false, true}, {"vaapi", true, false},
      {"VAAPI", true, true},      {"Software", true, true},  {"", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? std::string(*c.value) : "unset");
    testkit::LogCapture logs;
    int vaapi_calls = 0;
    int software_calls = 0;
    const DecoderOpeners openers{counted(open_vaapi_decoder, vaapi_calls), counted(open_software_decoder, software_calls)};
    auto decoder = VideoDecoder::open(c.value, openers);
    EXPECT_EQ(vaapi_calls, c.tries_vaapi ? 1 : 0);
    const auto fallback = logs.find("VAAPI unavailable — software decode");
    if (!c.opens) {
      ASSERT_FALSE(decoder.has_value());
      EXPECT_EQ(decoder.error().message(), "LUMIVAR_DECODER=vaapi but VAAPI failed");
      EXPECT_EQ(decoder.error().chain_text(),
                "LUMIVAR_DECODER=vaapi but VAAPI failed: no VAAPI device (Generic error in an external library)");
      EXPECT_EQ(software_calls, 0);
      EXPECT_TRUE(fallback.empty());
      continue;
    }
    ASSERT_TRUE(decoder.has_value()) << decoder.error().chain_text();
    EXPECT_EQ(decoder->kind(), DecoderKind::Software);
    EXPECT_EQ(software_calls, 1);
    if (c.tries_vaapi) {
      ASSERT_EQ(fallback.size(), 1u);
      EXPECT_EQ(fallback[0].level, log::Level::Info);
      EXPECT_EQ(fallback[0].field("reason"), "no VAAPI device (Generic error in an external library)");
    } else {
      EXPECT_TRUE(fallback.empty());
    }
  }
}

TEST(VideoDecoderFallback, AFrameThatFailsOnVaapiSwitchesToSoftwareForGood) {
  testkit::LogCapture logs;
  std::deque<bool> script{true, false};
  int software_calls = 0;
  auto decoder = VideoDecoder::open("vaapi", {scripted(script), counted(open_software_decoder, software_calls)});
  ASSERT_TRUE(decoder.has_value());
  EXPECT_EQ(decoder->kind(), DecoderKind::Vaapi);
  EXPECT_EQ(software_calls, 0);

  const auto units = testkit::hevc_fixture("360p");
  auto first = decoder->decode(units[0]);
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ(std::get<Rgba>(**first).width, 2u);  // the stand-in's picture

  // The failing frame yields nothing and is not decoded again.
  auto failed = decoder->decode(units[0]);
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->has_value());
  EXPECT_EQ(decoder->kind(), DecoderKind::Software);
  EXPECT_EQ(software_calls, 1);
  const auto warned = logs.find("VAAPI decode failed — falling back to software");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(warned[0].field("error"), "receive_frame: Input/output error");

  // From here on FFmpeg's software decoder does the work.
  auto next = decoder->decode(units[0]);
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ(std::get<Rgba>(**next).width, 640u);
  EXPECT_TRUE(script.empty());
}

TEST(VideoDecoderFallback, WhenSoftwareCannotOpenTheNextFrameTriesVaapiAgain) {
  std::deque<bool> script{false, true};
  int software_calls = 0;
  const FrameDecoderOpener broken = []() -> AppResult<std::unique_ptr<FrameDecoder>> {
    return std::unexpected(AppError("open HEVC decoder", AppError("avcodec_open2: Cannot allocate memory")));
  };
  auto decoder = VideoDecoder::open(std::nullopt, {scripted(script), counted(broken, software_calls)});
  ASSERT_TRUE(decoder.has_value());

  const std::vector<std::uint8_t> frame(16, 0);
  auto failed = decoder->decode(frame);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "open HEVC decoder");
  EXPECT_EQ(decoder->kind(), DecoderKind::Vaapi);

  auto retried = decoder->decode(frame);
  ASSERT_TRUE(retried.has_value() && retried->has_value());
  EXPECT_EQ(decoder->kind(), DecoderKind::Vaapi);
  EXPECT_EQ(software_calls, 1);
}

TEST(VideoDecoderChoice, SoftwareOpeningFailuresEndTheOpening) {
  const FrameDecoderOpener broken = []() -> AppResult<std::unique_ptr<FrameDecoder>> {
    return std::unexpected(AppError("no HEVC decoder"));
  };
  const FrameDecoderOpener no_vaapi = []() -> AppResult<std::unique_ptr<FrameDecoder>> {
    return std::unexpected(AppError("no VAAPI device (Generic error in an external library)"));
  };
  for (const std::optional<std::string_view> value : {std::optional<std::string_view>("software"), std::optional<std::string_view>()}) {
    auto decoder = VideoDecoder::open(value, {no_vaapi, broken});
    ASSERT_FALSE(decoder.has_value());
    EXPECT_EQ(decoder.error().message(), "no HEVC decoder");
  }
}

}  // namespace
}  // namespace lumivar::client::video
