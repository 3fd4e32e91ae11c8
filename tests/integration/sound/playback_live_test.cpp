// Sound from the test host through a connected session and the client's
// playback into a real PipeWire daemon's null sink, read back from the
// sink's monitor and from the daemon's own view of the graph.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testhost/sound/sound_stream.h"
#include "tests/integration/sound/sound_rig.h"
#include "tests/testkit/log_capture.h"
#include "tests/testkit/pipewire_sandbox.h"

namespace lumivar::test {
namespace {

using namespace std::chrono_literals;
using testkit::LogCapture;
using testkit::PipeWireSandbox;

struct LayoutCase {
  std::size_t channels;
  std::uint32_t tone_mask;  // channels the host puts the tone on
};

class LivePlayback : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LivePlayback, NodeAnnouncesItselfAndTheToneLeavesOnItsChannels) {
  const auto [channels, tone_mask] = GetParam();
  const auto names = speaker_names(channels);
  auto pw = PipeWireSandbox::start({.sink_positions = names, .microphone = false});
  ASSERT_TRUE(pw) << pw.error();
  (*pw)->use_in_this_process();
  auto recording = (*pw)->record_sink("out.wav");
  ASSERT_TRUE(recording) << recording.error();

  LogCapture logs("lumivar_client=debug");
  SoundSession session(channels, /*mic=*/false);
  ASSERT_TRUE(session.ready());

  testhost::SoundStreamOptions stream;
  stream.channels = channels;
  stream.tone = {.frequency_hz = 1000.0, .amplitude = 0.5f, .channel_mask = tone_mask};
  stream.packets = 150;
  testhost::SoundSender sender(session.host(), testhost::plan_sound(stream), 0);

  const auto node = (*pw)->wait_node("lumivar-client", 5s);
  ASSERT_TRUE(node) << (*pw)->logs();
  ASSERT_TRUE(sender.wait(10s));
  const auto graph_node = (*pw)->wait_node("lumivar-client", 1s).value_or(*node);
  std::this_thread::sleep_for(700ms);  // what is queued plays out
  const auto ended = session.finish();
  ASSERT_TRUE(ended) << "the session did not end";
  EXPECT_LT(*ended, 2000ms);
  ASSERT_TRUE((*recording)->stop());

  // What the daemon knows of the node.
  const auto& props = graph_node["info"]["props"];
  EXPECT_EQ(props.value("media.type", ""), "Audio");
  EXPECT_EQ(props.value("media.category", ""), "Playback");
  EXPECT_EQ(props.value("media.role", ""), "Game");
  EXPECT_EQ(props.value("node.description", ""), "Lumivar Stream");
  EXPECT_EQ(props.value("node.latency", ""), "240/48000");
  const auto& formats = graph_node["info"]["params"]["EnumFormat"];
  ASSERT_TRUE(formats.is_array() && !formats.empty()) << graph_node.dump(2);
  EXPECT_EQ(formats[0].value("format", ""), "F32LE");
  EXPECT_EQ(formats[0].value("rate", 0), 48000);
  EXPECT_EQ(formats[0].value("channels", 0), static_cast<int>(channels));
  EXPECT_EQ(formats[0]["position"].get<std::vector<std::string>>(), names);

  // What left the client.
  const auto sound = testhost::read_wav((*recording)->file());
  ASSERT_TRUE(sound);
  ASSERT_EQ(sound->channels, channels);
  for (std::size_t c = 0; c < channels; ++c) {
    const auto r = read_channel(*sound, c, 1000.0, 0.5f);
    if ((tone_mask >> c) & 1u) {
      EXPECT_NEAR(r.frequency_hz, 1000.0, 2.0) << names[c];
      EXPECT_NEAR(r.level, 0.5 / std::sqrt(2.0), 0.05) << names[c];
      // 150 packets, 3 s of tone.
      EXPECT_NEAR(static_cast<double>(r.end - r.onset) / 48'000.0, 3.0, 0.5) << names[c];
    } else {
      EXPECT_LT(r.whole_level, 1e-4) << names[c] << " should be silent";
    }
  }
  EXPECT_TRUE(logs.find("audio playback thread ended").empty());
  EXPECT_FALSE(logs.find("pipewire playback stream state").empty());
  EXPECT_EQ(logs.find("pipewire playback loop exited").size(), 1u);
}

// The demo's endless sound: a plan of half a second sent again and again
// plays on as one tone, with no gap where a pass starts over.
TEST(LivePlaybackRepeat, ARepeatedPlanPlaysUntilItsSenderStops) {
  auto pw = PipeWireSandbox::start({.sink_positions = speaker_names(2), .microphone = false});
  ASSERT_TRUE(pw) << pw.error();
  (*pw)->use_in_this_process();
  auto recording = (*pw)->record_sink("repeat.wav");
  ASSERT_TRUE(recording) << recording.error();

  SoundSession session(2, /*mic=*/false);
  ASSERT_TRUE(session.ready());
  testhost::SoundStreamOptions stream;
  stream.tone = {.frequency_hz = 1000.0, .amplitude = 0.5f};
  stream.packets = 25;
  {
    testhost::SoundSender sender(session.host(), testhost::plan_sound(stream), 0, {}, /*repeat=*/true);
    ASSERT_TRUE((*pw)->wait_node("lumivar-client", 5s)) << (*pw)->logs();
    EXPECT_FALSE(sender.wait(2500ms)) << "a repeating sender ended by itself";
  }
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(session.finish());
  ASSERT_TRUE((*recording)->stop());

  const auto sound = testhost::read_wav((*recording)->file());
  ASSERT_TRUE(sound);
  const auto r = read_channel(*sound, 0, 1000.0, 0.5f);
  EXPECT_NEAR(r.frequency_hz, 1000.0, 2.0);
  // Five passes or more of 0.5 s, far past the plan's own length.
  EXPECT_GT(static_cast<double>(r.end - r.onset) / 48'000.0, 1.5);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LivePlayback,
                         ::testing::Values(LayoutCase{2, 0b10}, LayoutCase{6, 0b100100}, LayoutCase{8, 0b10001001}),
                         [](const auto& param_info) { return "channels" + std::to_string(param_info.param.channels); });

}  // namespace
}  // namespace lumivar::test
