// Ten seconds of the host's tone sent with uneven timing, the way networks
// deliver it (late packets, bursts, stalls), played through the client
// into a real daemon, and the sink's monitor read for silent runs and
// clicks. Their counts depend on this machine's load as much as on the
// client (a playback callback that misses a 2.7 ms cycle is a gap too), so
// they are reported; the test fails on what no load explains: a wrong or
// missing tone, sound lost or stretched by seconds, silence for most of
// the stream. What the jitter buffer itself does on these schedules is
// checked exactly in tests/client/audio/jitter_schedule_test.cpp.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "testhost/sound/sound_stream.h"
#include "tests/integration/sound/sound_rig.h"
#include "tests/testkit/pipewire_sandbox.h"

namespace lumivar::test {
namespace {

using namespace std::chrono_literals;
using testkit::PipeWireSandbox;

struct JitterCase {
  const char* name;
  testhost::SoundTiming timing;
};

class JitterLive : public ::testing::TestWithParam<JitterCase> {};

TEST_P(JitterLive, ToneSurvivesAndGapsAreReported) {
  const auto& c = GetParam();
  auto pw = PipeWireSandbox::start({.sink_positions = {"FL", "FR"}, .microphone = false});
  ASSERT_TRUE(pw) << pw.error();
  (*pw)->use_in_this_process();
  auto recording = (*pw)->record_sink("jitter.wav");
  ASSERT_TRUE(recording) << recording.error();
  SoundSession session(2, /*mic=*/false);
  ASSERT_TRUE(session.ready());

  testhost::SoundStreamOptions stream;
  stream.tone = {.frequency_hz = 1000.0, .amplitude = 0.5f};
  stream.packets = 500;  // 10 s
  stream.timing = c.timing;
  stream.seed = 7;
  testhost::SoundSender sender(session.host(), testhost::plan_sound(stream), 0);
  ASSERT_TRUE(sender.wait(20s));
  std::this_thread::sleep_for(800ms);
  ASSERT_TRUE(session.finish());
  ASSERT_TRUE((*recording)->stop());
  EXPECT_EQ(sender.report().sent, 500u);

  const auto sound = testhost::read_wav((*recording)->file());
  ASSERT_TRUE(sound);
  const auto r = read_channel(*sound, 0, 1000.0, 0.5f);
  const double played_s = static_cast<double>(r.end - r.onset) / 48'000.0;
  std::printf("jitter %s: gaps=%zu (%zu ms) clicks=%zu played=%.3f s\n", c.name, r.gaps, r.gap_ms, r.clicks, played_s);
  RecordProperty("gaps", static_cast<int>(r.gaps));
  RecordProperty("gap_ms", static_cast<int>(r.gap_ms));
  RecordProperty("clicks", static_cast<int>(r.clicks));
  EXPECT_NEAR(r.frequency_hz, 1000.0, 2.0);
  EXPECT_NEAR(played_s, 10.0, 2.0);
  // Even a starved machine leaves most of the sound; a playback that lost
  // most of it is broken whatever the load.
  EXPECT_LT(r.gap_ms, 3'000u) << r.gaps << " gaps";
}

INSTANTIATE_TEST_SUITE_P(
    Networks, JitterLive,
    ::testing::Values(JitterCase{"steady", {}}, JitterCase{"jitter20", {.jitter = 20ms}},
                      JitterCase{"jitter40", {.jitter = 40ms}},
                      JitterCase{"jitter20_bursts_stalls", {.jitter = 20ms, .burst_every = 100, .stall_every = 150, .stall = 60ms}},
                      JitterCase{"jitter40_bursts_stalls", {.jitter = 40ms, .burst_every = 100, .stall_every = 150, .stall = 60ms}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace lumivar::test
