// The microphone uplink against a real daemon: a virtual microphone plays
// a known tone, the client captures, encodes and sends it, and the test
// host decodes what arrives.

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "testhost/sound/mic_listener.h"
#include "testhost/sound/tone.h"
#include "tests/integration/sound/sound_rig.h"
#include "tests/testkit/log_capture.h"
#include "tests/testkit/pipewire_sandbox.h"

namespace lumivar::test {
namespace {

using namespace std::chrono_literals;
using testkit::LogCapture;
using testkit::PipeWireSandbox;

// Names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  // Each entry under /proc/self/task is one live thread, and its comm file holds that thread's
  // name. If the directory can't be opened the list comes back empty, so has_thread then answers
  // false for everything.
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // A thread may exit between readdir and this open. The read then fails and an empty name is
    // added, which matches none of the names the tests ask for.
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  ::closedir(dir);
  return names;
}

// A snapshot compared by exact match. Linux keeps at most 15 characters of a thread name, so a
// longer name passed here would never be found; "lumivar-audio" has 13.
bool has_thread(const std::string& name) {
  const auto names = thread_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(LiveMic, HostHearsTheToneInNumbered20MsPackets) {
  auto pw = PipeWireSandbox::start({.sink_positions = {"FL", "FR"}, .microphone = true});
  ASSERT_TRUE(pw) << pw.error();
  (*pw)->use_in_this_process();
  const auto wav = (*pw)->dir() / "mic-tone.wav";
  testhost::ToneGenerator tone({.frequency_hz = 660.0, .amplitude = 0.4f}, 2);
  ASSERT_TRUE(testhost::write_wav_s16(wav, {2, 48'000, tone.next(48'000 * 10)}));
  auto feed = (*pw)->play_into_mic(wav);
  // The tone has to be flowing before the session opens its capture, or the first packets could
  // hold silence and spoil the frequency and level measured below.
  ASSERT_TRUE((*pw)->wait_process_node_running(feed->pid(), 5s)) << (*pw)->logs();

  // Installed before the session so that it sees the capture thread's whole life, from its first
  // stream state to its loop exit.
  LogCapture logs("lumivar_client=debug");
  SoundSession session(2, /*mic=*/true);
  ASSERT_TRUE(session.ready());
  const auto node = (*pw)->wait_node("lumivar-mic-capture", 5s);
  ASSERT_TRUE(node) << (*pw)->logs();
  // Seeing the thread here gives its absence after finish() a meaning.
  EXPECT_TRUE(has_thread("lumivar-mic"));
  // About two seconds of sound once it flows.
  ASSERT_TRUE(session.host().wait_for(10s, [](const testhost::SessionRecord& r) { return r.datagrams.size() >= 150; }));
  ASSERT_TRUE(session.finish());
  EXPECT_FALSE(has_thread("lumivar-mic"));
  EXPECT_FALSE(has_thread("lumivar-audio"));

  const auto& props = (*node)["info"]["props"];
  EXPECT_EQ(props.value("media.type", ""), "Audio");
  EXPECT_EQ(props.value("media.category", ""), "Capture");
  EXPECT_EQ(props.value("media.role", ""), "Communication");
  EXPECT_EQ(props.value("node.description", ""), "Lumivar Microphone");
  const auto& formats = (*node)["info"]["params"]["EnumFormat"];
  ASSERT_TRUE(formats.is_array() && !formats.empty()) << node->dump(2);
  EXPECT_EQ(formats[0].value("format", ""), "F32LE");
  EXPECT_EQ(formats[0].value("channels", 0), 2);
  EXPECT_EQ(formats[0].value("rate", 0), 48000);
  EXPECT_FALSE(formats[0].contains("position")) << "unpositioned";

  testhost::MicListener heard;
  for (const auto& d : session.host().record().datagrams) heard.take(d);
  const auto s = heard.summary();
  // Also guards what follows: front() and back() need a packet, and the mean divides by packets -
  // 1.
  ASSERT_GE(s.packets, 150u);
  ASSERT_TRUE(s.first_seq);
  EXPECT_EQ(*s.first_seq, 0u);
  EXPECT_TRUE(s.consecutive);
  EXPECT_EQ(s.decode_errors, 0u);
  // 20 ms at 48 kHz is 48000 * 0.020 = 960 frames per channel.
  for (const auto& p : heard.packets()) EXPECT_EQ(p.decoded_frames, 960u) << "seq " << p.seq;
  // Wall-clock stamps of 20 ms frames: steady on average, whatever the
  // size of the cycles that delivered them.
  const auto& first = heard.packets().front();
  const auto& last = heard.packets().back();
  // N packets span N - 1 steps: 150 packets stamped 2980 ms apart from first to last give 2980 /
  // 149 = 20 ms.
  const double mean_ms = static_cast<double>(last.timestamp_ns - first.timestamp_ns) / 1e6 / static_cast<double>(s.packets - 1);
  EXPECT_NEAR(mean_ms, 20.0, 1.5);
  // Zero is allowed, as one capture cycle may complete several frames at once; a negative step
  // would mean a stamp went backwards.
  EXPECT_GE(s.step_ms_min, 0.0);
  EXPECT_NEAR(s.frequency_hz, 660.0, 3.0);
  EXPECT_GT(s.level, 0.1);

  // This event carries the error when the uplink fails, so a normal stop leaves none, just the
  // single loop exit checked below.
  EXPECT_TRUE(logs.find("mic uplink thread ended").empty());
  EXPECT_FALSE(logs.find("pipewire mic capture stream state").empty());
  EXPECT_EQ(logs.find("pipewire mic capture loop exited").size(), 1u);
}

TEST(LiveMic, MicrophoneOffMakesNoThreadAndNoNode) {
  // The sandbox does offer a microphone, so a missing capture node can only come from the
  // session's own setting.
  auto pw = PipeWireSandbox::start({.sink_positions = {"FL", "FR"}, .microphone = true});
  ASSERT_TRUE(pw) << pw.error();
  (*pw)->use_in_this_process();
  SoundSession session(2, /*mic=*/false);
  ASSERT_TRUE(session.ready());
  // Waiting for the playback node first shows that the client has reached the daemon, so the short
  // wait for a capture node isn't merely too early.
  ASSERT_TRUE((*pw)->wait_node("lumivar-client", 5s));
  EXPECT_FALSE((*pw)->wait_node("lumivar-mic-capture", 300ms));
  EXPECT_TRUE(has_thread("lumivar-audio"));
  EXPECT_FALSE(has_thread("lumivar-mic"));
}

}  // namespace
}  // namespace lumivar::test
