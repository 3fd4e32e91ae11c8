// FFmpeg's own messages reach the program's log under the target "ffmpeg",
// at matching levels and under the same filter.

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/log.h>
}

#include "client/video/ffmpeg_log.h"
#include "tests/testkit/log_capture.h"

namespace lumivar::client::video {
namespace {

// The filter lets info through in general but holds the ffmpeg target to warn, so the INFO line is
// dropped by its target's own rule.
TEST(FfmpegLog, MessagesArriveWholeUnderTheirOwnTargetAndTheFilter) {
  testkit::LogCapture logs("info,ffmpeg=warn");
  route_ffmpeg_log();
  route_ffmpeg_log();  // a second call changes nothing
  av_log(nullptr, AV_LOG_ERROR, "reference %d missing\n", 5);
  av_log(nullptr, AV_LOG_WARNING, "first half, ");
  // FFmpeg may build one line from several calls. The text without a newline is held until this
  // call ends the line, so five calls give two events.
  av_log(nullptr, AV_LOG_WARNING, "second half\n");
  av_log(nullptr, AV_LOG_INFO, "not shown at warn\n");
  av_log(nullptr, AV_LOG_DEBUG, "nor this\n");

  const auto events = logs.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].target, "ffmpeg");
  EXPECT_EQ(events[0].level, log::Level::Error);
  EXPECT_EQ(events[0].message, "reference 5 missing");
  EXPECT_EQ(events[1].level, log::Level::Warn);
  EXPECT_EQ(events[1].message, "first half, second half");
}

// VERBOSE arrives as Debug and DEBUG one step lower, as Trace. With the filter at debug, one of
// the two messages passes.
TEST(FfmpegLog, FfmpegsDebugLevelIsOursTrace) {
  testkit::LogCapture logs("ffmpeg=debug");
  route_ffmpeg_log();
  av_log(nullptr, AV_LOG_VERBOSE, "verbose\n");
  av_log(nullptr, AV_LOG_DEBUG, "per-unit chatter\n");
  const auto events = logs.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].message, "verbose");
}

}  // namespace
}  // namespace lumivar::client::video
