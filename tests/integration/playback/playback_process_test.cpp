// Spoiled access units from the lumivar-testhost process (random bytes, a
// corrupted and a truncated access unit, chosen on its command line) never
// stop the session: each costs its frame, and the next keyframe heals the
// picture.

#include <thread>

#include <gtest/gtest.h>

#include "tests/integration/playback/playback_run.h"
#include "tests/integration/testhost/testhost_process.h"
#include "tests/testkit/log_capture.h"

namespace lumivar::test {
namespace {

using namespace std::chrono_literals;

TEST(PlaybackProcess, SpoiledAccessUnitsCostTheirFrameAndTheNextKeyframeHeals) {
  testkit::LogCapture logs("info,lumivar_client::session=debug");
  TestHostProcess host({"--mode", "640x360x60", "--video", "hevc", "--frames", "100", "--fps", "60", "--keyint", "30",
                        "--bitrate-kbps", "3000", "--random-au", "10", "--corrupt-au", "40", "--truncate-au", "70"});
  ASSERT_NE(host.port(), 0);

  PictureLog pictures;
  PlaybackRun run(request_for(host.port(), {640, 360, 60}), pictures.hook());
  const auto first = run.wait_first(10s);
  ASSERT_TRUE(first && first->kind == Received::Kind::Connected);

  host.say("stream");
  const auto sent = host.wait_event("stream_sent", 30s);
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ((*sent)["ok"], true) << sent->dump();
  EXPECT_EQ((*sent)["frames"], 100);
  // Still streaming after the damage: the session ends only when the host closes.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(run.messages().back().kind != Received::Kind::Ended);
  host.say("close");
  ASSERT_TRUE(run.wait_done(10s));
  EXPECT_EQ(run.messages().back().reason, "Host ended the session");

  // The random access unit is refused by the decoder; the corrupted and the
  // truncated ones are concealed by it and decode with visible damage.
  const auto errors = logs.find("decode error (recovering)");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, log::Level::Debug);
  EXPECT_EQ(errors[0].field("error"), "send_packet: Invalid data found when processing input");
  const auto ended = logs.find("session ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].field("total_frames"), "99");

  // Each stretch from a keyframe up to the next damage shows the source.
  std::size_t checked = 0;
  for (const auto& p : pictures.in_sequence()) {
    const std::uint32_t n = *p.frame;
    if (!(n < 10 || (n >= 30 && n < 40) || (n >= 60 && n < 70) || n >= 90)) continue;
    EXPECT_GE(p.psnr, 35.0) << "frame " << n;
    ++checked;
  }
  EXPECT_GE(checked, 20u);
}

}  // namespace
}  // namespace lumivar::test
