// Sound when things go wrong, in whole sessions: no daemon at all, a
// daemon that dies mid-session, malformed Opus payloads from the host, and
// a flood of sound datagrams.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "client/audio/sound_layout.h"
#include "testhost/sound/opus_sound.h"
#include "testhost/sound/sound_stream.h"
#include "tests/integration/sound/sound_rig.h"
#include "tests/testkit/log_capture.h"
#include "tests/testkit/pipewire_sandbox.h"

namespace lumivar::test {
namespace {

using namespace std::chrono_literals;
using testkit::LogCapture;
using testkit::PipeWireSandbox;

testhost::SoundStreamOptions tone_stream(std::size_t channels, std::size_t packets, double hz = 1000.0) {
  testhost::SoundStreamOptions o;
  o.channels = channels;
  o.tone = {.frequency_hz = hz, .amplitude = 0.5f};
  o.packets = packets;
  return o;
}

// Pictures of the stored test pattern sent while sound plays, and how many
// of them the session decoded by its end.
std::size_t decoded_frames(const LogCapture& logs) {
  const auto ended = logs.find("session ended");
  return ended.size() == 1 ? std::stoul(ended[0].field("total_frames").value_or("0")) : 0;
}

TEST(SoundWithoutDaemon, BothThreadsEndWithTheConnectWarningAndTheSessionStreamsOn) {
  // A runtime directory with no daemon's socket in it.
  std::string dir = (std::filesystem::temp_directory_path() / "lumivar-nopw-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  ::unsetenv("PIPEWIRE_REMOTE");
  ::unsetenv("PIPEWIRE_RUNTIME_DIR");

  LogCapture logs("lumivar_client=debug");
  SoundSession session(2, /*mic=*/true);
  ASSERT_TRUE(session.ready());
  testhost::SoundSender sender(session.host(), testhost::plan_sound(tone_stream(2, 50)), 0);
  ASSERT_TRUE(replay(session.host(), "360p", 30, 30).ok);
  ASSERT_TRUE(sender.wait(5s));
  std::this_thread::sleep_for(300ms);
  const auto ended = session.finish();
  ASSERT_TRUE(ended) << "the session did not end";
  EXPECT_LT(*ended, 2000ms);

  const auto audio = logs.find("audio playback thread ended");
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].level, log::Level::Warn);
  EXPECT_EQ(audio[0].target, "lumivar_client::audio");
  EXPECT_EQ(audio[0].field("error").value_or(""), "pw connect (is PipeWire running in this session?)");
  const auto mic = logs.find("mic uplink thread ended");
  ASSERT_EQ(mic.size(), 1u);
  EXPECT_EQ(mic[0].field("error").value_or(""), "pw mic connect (is PipeWire running in this session?)");
  // The threads started; what failed was inside them.
  EXPECT_TRUE(logs.find("audio disabled").empty());
  EXPECT_TRUE(logs.find("mic uplink disabled").empty());
  EXPECT_TRUE(logs.find("opus decoder failed — audio disabled").empty());
  // The picture went on regardless, and the session ended as the window asked.
  EXPECT_EQ(decoded_frames(logs), 30u);
  const auto messages = session.run().messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().kind, Received::Kind::Ended);
  EXPECT_FALSE(messages.back().reason.has_value());
  std::filesystem::remove_all(dir);
}

TEST(SoundDaemonDies, PictureGoesOnAndTheSessionEndsCleanly) {
  auto pw = PipeWireSandbox::start({.sink_positions = {"FL", "FR"}, .microphone = true});
  ASSERT_TRUE(pw) << pw.error();
  (*pw)->use_in_this_process();
  LogCapture logs("lumivar_client=debug");
  SoundSession session(2, /*mic=*/true);
  ASSERT_TRUE(session.ready());
  ASSERT_TRUE((*pw)->wait_node("lumivar-client", 5s));
  ASSERT_TRUE((*pw)->wait_node("lumivar-mic-capture", 5s));
  testhost::SoundSender sender(session.host(), testhost::plan_sound(tone_stream(2, 150)), 0);
  // Three seconds of picture; the daemon dies a second in.
  std::thread killer([&] {
    std::this_thread::sleep_for(1s);
    (*pw)->kill_daemon();
  });
  ASSERT_TRUE(replay(session.host(), "360p", 90, 30).ok);
  killer.join();
  ASSERT_TRUE(sender.wait(10s));
  std::this_thread::sleep_for(300ms);
  const auto ended = session.finish();
  ASSERT_TRUE(ended) << "the session did not end after the daemon died";
  EXPECT_LT(*ended, 2000ms);

  EXPECT_EQ(decoded_frames(logs), 90u);
  EXPECT_EQ(logs.find("pipewire playback loop exited").size(), 1u);
  EXPECT_EQ(logs.find("pipewire mic capture loop exited").size(), 1u);
  const auto messages = session.run().messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().kind, Received::Kind::Ended);
  EXPECT_FALSE(messages.back().reason.has_value());
}

struct BadCase {
  const char* name;
  std::size_t channels;
  testhost::BadPayload bad;
  // Whether libopus rejects some of them: it decodes a stereo CELT packet
  // cut in half, and the first stream of a 5.1 packet, without complaint.
  bool some_rejected;
};

class BadPayloads : public ::testing::TestWithParam<BadCase> {};

// Each payload libopus rejects is one DEBUG "opus decode" with its reason,
// and the tone plays on afterwards. (What libopus accepts plays as it
// decodes.)
TEST_P(BadPayloads, EachIsOneDebugEventAndPlaybackContinues) {
  const auto c = GetParam();
  auto pw = PipeWireSandbox::start({.sink_positions = speaker_names(c.channels), .microphone = false});
  ASSERT_TRUE(pw) << pw.error();
  (*pw)->use_in_this_process();
  auto recording = (*pw)->record_sink("bad.wav");
  ASSERT_TRUE(recording) << recording.error();
  LogCapture logs("lumivar_client::session=debug");
  SoundSession session(c.channels, /*mic=*/false);
  ASSERT_TRUE(session.ready());

  // Malformed payloads among the first hundred packets, a clean second
  // after them.
  auto options = tone_stream(c.channels, 150);
  auto plan = testhost::plan_sound(options);
  options.bad = c.bad;
  options.bad_every = 4;
  options.seed = 11;
  const auto with_bad = testhost::plan_sound(options);
  std::copy(with_bad.begin(), with_bad.begin() + 100, plan.begin());
  testhost::SoundSender sender(session.host(), plan, 0);
  ASSERT_TRUE(sender.wait(10s));
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(session.finish());
  ASSERT_TRUE((*recording)->stop());

  // What libopus itself makes of the same packets in the same order.
  auto reference = testhost::OpusSoundDecoder::create(c.channels);
  std::size_t rejected = 0;
  for (const auto& p : plan) {
    const auto d = reference->decode(p.opus);
    if (!d.error.empty()) {
      EXPECT_TRUE(p.bad);
      ++rejected;
    }
  }
  EXPECT_EQ(rejected > 0, c.some_rejected) << rejected << " rejected";
  const auto events = logs.find("opus decode");
  EXPECT_EQ(events.size(), rejected);
  const std::string function = c.channels == 2 ? "opus_decode_float: " : "opus_multistream_decode_float: ";
  for (const auto& e : events) {
    EXPECT_EQ(e.level, log::Level::Debug);
    EXPECT_EQ(e.target, "lumivar_client::session");
    EXPECT_TRUE(e.field("error").value_or("").starts_with(function)) << e.field("error").value_or("");
  }

  // The last clean second is the host's tone.
  const auto sound = testhost::read_wav((*recording)->file());
  ASSERT_TRUE(sound);
  const auto r = read_channel(*sound, 0, 1000.0, 0.5f);
  ASSERT_GT(r.end, r.onset + 48'000);
  const auto left = testhost::channel_of(sound->samples, sound->channels, 0);
  const std::span<const float> last(left.data() + r.end - 36'000, 24'000);
  EXPECT_NEAR(testhost::median_frequency(last), 1000.0, 2.0);
  EXPECT_GT(testhost::rms(longest_unbroken(last)), 0.3);
}

INSTANTIATE_TEST_SUITE_P(Payloads, BadPayloads,
                         ::testing::Values(BadCase{"stereo_random", 2, testhost::BadPayload::Random, true},
                                           BadCase{"stereo_truncated", 2, testhost::BadPayload::Truncated, false},
                                           BadCase{"stereo_given_surround", 2, testhost::BadPayload::WrongLayout, false},
                                           BadCase{"surround_random", 6, testhost::BadPayload::Random, true},
                                           BadCase{"surround_truncated", 6, testhost::BadPayload::Truncated, true},
                                           BadCase{"surround_given_stereo", 6, testhost::BadPayload::WrongLayout, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

#if defined(__SANITIZE_ADDRESS__)
// Under the address sanitizer freed memory stays resident in its
// quarantine, so the sanitizer's own count of live heap bytes is read
// instead (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();

std::size_t memory_kb() { return __sanitizer_get_current_allocated_bytes() / 1024; }
#else
// Resident memory: what the flood would grow if a queue were unbounded.
std::size_t memory_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}
#endif

// Forty seconds of sound at once, then a second tone in real time: the
// backlog is dropped by the bounded queues and the trim, so the second
// tone plays within a fraction of a second of arriving, and memory stays
// flat.
TEST(SoundFlood, BacklogIsDroppedAndMemoryStaysFlat) {
  auto pw = PipeWireSandbox::start({.sink_positions = {"FL", "FR"}, .microphone = false});
  ASSERT_TRUE(pw) << pw.error();
  (*pw)->use_in_this_process();
  auto recording = (*pw)->record_sink("flood.wav");
  ASSERT_TRUE(recording) << recording.error();
  SoundSession session(2, /*mic=*/false);
  ASSERT_TRUE(session.ready());
  ASSERT_TRUE((*pw)->wait_node("lumivar-client", 5s));
  auto flood = testhost::plan_sound(tone_stream(2, 2'000, 1000.0));
  for (auto& p : flood) p.send_at = 0us;
  auto after = testhost::plan_sound(tone_stream(2, 100, 1500.0));
  for (auto& p : after) p.send_at += 300ms;
  flood.insert(flood.end(), after.begin(), after.end());
  std::this_thread::sleep_for(300ms);
  // Taken once the plan is encoded: only what receiving and playing grow.
  const std::size_t memory_before = memory_kb();
  testhost::SoundSender sender(session.host(), std::move(flood), 0);
  ASSERT_TRUE(sender.wait(20s));
  std::this_thread::sleep_for(500ms);
  const std::size_t memory_after = memory_kb();
  // Forty seconds of stereo is 15 MB decoded; the bounded queues hold
  // half a megabyte of it.
  const long growth_kb = static_cast<long>(memory_after) - static_cast<long>(memory_before);
  std::printf("flood: memory grew by %ld kB\n", growth_kb);
  RecordProperty("memory_growth_kb", static_cast<int>(growth_kb));
  EXPECT_LT(growth_kb, 8'000) << "kB";
  ASSERT_TRUE(session.finish());
  ASSERT_TRUE((*recording)->stop());

  const auto sound = testhost::read_wav((*recording)->file());
  ASSERT_TRUE(sound);
  const auto left = testhost::channel_of(sound->samples, 2, 0);
  // Where the second tone begins: the first 50 ms window whose frequency is
  // near 1500 Hz.
  std::size_t first_loud = left.size(), second = left.size();
  for (std::size_t at = 0; at + 2'400 <= left.size(); at += 2'400) {
    const std::span<const float> window(left.data() + at, 2'400);
    if (testhost::rms(window) < 0.1) continue;
    first_loud = std::min(first_loud, at);
    if (std::abs(testhost::median_frequency(window) - 1500.0) < 20.0) {
      second = at;
      break;
    }
  }
  ASSERT_LT(second, left.size()) << "the second tone never played";
  // Everything the flood left in the queues played in well under the forty
  // seconds sent: at most the 64-packet and 64-chunk queues and the trim.
  const double backlog_s = static_cast<double>(second - std::min(first_loud, second)) / 48'000.0;
  EXPECT_LT(backlog_s, 3.0);
}

}  // namespace
}  // namespace lumivar::test
