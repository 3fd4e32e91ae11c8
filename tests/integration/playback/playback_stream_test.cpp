// Real HEVC end to end: the test host's pattern through the data plane,
// ClientSession and run_session into RGBA pictures that match the host's
// source, with losses FEC repairs and losses it cannot repair.

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/integration/playback/playback_run.h"
#include "tests/testkit/log_capture.h"

namespace lumivar::test {
namespace {

using namespace std::chrono_literals;
struct Size {
  const char* fixture;
  core::Mode mode;
};
constexpr Size kSizes[] = {{"720p", {1280, 720, 30}}, {"1080p", {1920, 1080, 30}}};

// Pictures decoded so far, as the session's last statistics window counted them.
std::uint64_t decoded_so_far(const testkit::LogCapture& logs) {
  const auto windows = logs.find("stream window");
  if (windows.empty()) return 0;
  return std::stoull(windows.back().field("total_frames").value_or("0"));
}

TEST(PlaybackStream, PicturesMatchTheHostsSourceThroughFivePercentLoss) {
  for (const Size& size : kSizes) {
    SCOPED_TRACE(size.fixture);
    testkit::LogCapture logs("info,lumivar_client::session=debug");
    testhost::HostOptions options;
    options.welcome.mode = size.mode;
    options.clock_offset_ns = 5'000'000'000;  // the host's clock runs 5 s ahead
    testhost::TestHost host(options);
    PictureLog pictures;
    PlaybackRun run(request_for(host, size.mode), pictures.hook());
    ASSERT_TRUE(run.wait_first(10s).has_value());

    testhost::Faults faults;
    faults.seed = 5;
    faults.loss = 0.05;
    const auto sent = replay(host, size.fixture, 60, 30, faults);
    ASSERT_TRUE(sent.ok) << sent.error;
    // A sanitizer build on a busy machine decodes slower than the host
    // sends; the statistics window says when the last picture is in.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && decoded_so_far(logs) < 60) std::this_thread::sleep_for(50ms);
    run.stop();
    ASSERT_TRUE(run.wait_done(10s));

    // FEC rebuilt every frame: all 60 decoded, none asked again.
    const auto ended = logs.find("session ended");
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].field("total_frames"), "60");
    EXPECT_EQ(host.record().keyframe_requests, 0u);

    // The stand-in presenter, busy comparing, may fall behind and lose
    // displaced pictures (more so under a sanitizer); those it takes come in
    // order, and every one shows its source frame.
    const auto seen = pictures.entries();
    EXPECT_GE(seen.size(), 15u);
    EXPECT_EQ(pictures.in_sequence().size(), seen.size());
    for (const auto& p : seen) {
      ASSERT_TRUE(p.frame.has_value());
      EXPECT_EQ(p.width, size.mode.width);
      EXPECT_EQ(p.height, size.mode.height);
      EXPECT_GE(p.psnr, 35.0) << "frame " << *p.frame;
    }

    // Statistics: latency measured across the host clock's offset.
    bool saw_stream = false;
    for (const auto& m : run.messages()) {
      if (m.kind != Received::Kind::Stats || m.stats.fps < 10) continue;
      saw_stream = true;
      EXPECT_GT(m.stats.latency_ms, 0.0f);
      EXPECT_LT(m.stats.latency_ms, 1000.0f);
      EXPECT_GT(m.stats.mbps, 1.0f);
      EXPECT_GT(m.stats.decode_ms, 0.0f);
    }
    EXPECT_TRUE(saw_stream);
  }
}

TEST(PlaybackStream, AFrameFecCannotRebuildAsksForAKeyframeAndThePictureRecovers) {
  for (const Size& size : kSizes) {
    SCOPED_TRACE(size.fixture);
    testkit::LogCapture logs("info,lumivar_client::session=debug");
    testhost::HostOptions options;
    options.welcome.mode = size.mode;
    testhost::TestHost host(options);
    PictureLog pictures;
    PlaybackRun run(request_for(host, size.mode), pictures.hook());
    ASSERT_TRUE(run.wait_first(10s).has_value());

    // Live encoding, no periodic keyframe: only the host's answer to a
    // request can heal the picture. Frames 8 and 9 are lost for good; they
    // count as dropped once 16 newer frames have come, 33 ms apart, so the
    // second loss falls into the first request's hold-off.
    testhost::video::VideoStreamOptions stream;
    stream.frames = 60;
    stream.fps = 30;
    stream.keyint = 1000;
    stream.bitrate_kbps = size.mode.width >= 1920 ? 12'000 : 8'000;
    testhost::Faults faults;
    faults.seed = 3;
    faults.break_frames = {8, 9};
    const auto sent = testhost::video::stream_video(host, stream, faults);
    ASSERT_TRUE(sent.ok) << sent.error;
    std::this_thread::sleep_for(300ms);
    run.stop();
    ASSERT_TRUE(run.wait_done(10s));

    const auto record = host.record();
    ASSERT_GE(record.keyframe_requests, 1u);
    EXPECT_LE(record.keyframe_requests, 2u);
    for (std::size_t i = 1; i < record.keyframe_request_times.size(); ++i) {
      EXPECT_GE(record.keyframe_request_times[i] - record.keyframe_request_times[i - 1], 100ms);
    }
    const auto asked = logs.find("requested keyframe (loss recovery)");
    EXPECT_EQ(asked.size(), record.keyframe_requests);
    ASSERT_FALSE(sent.keyframes_on_request.empty());
    const std::uint32_t idr = sent.keyframes_on_request.front();
    EXPECT_GE(idr, 25u);  // no earlier than the loss could be known

    std::size_t healed = 0;
    for (const auto& p : pictures.in_sequence()) {
      if (*p.frame < 8 || *p.frame >= idr) {
        EXPECT_GE(p.psnr, 35.0) << "frame " << *p.frame;
      }
      if (*p.frame >= idr) ++healed;
    }
    EXPECT_GE(healed, 10u);
  }
}

}  // namespace
}  // namespace lumivar::test
