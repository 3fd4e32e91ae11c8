// What the window hears from the session thread, in order, for each way a
// session starts and ends; and the decoder choice seen from a whole session.

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "tests/integration/playback/playback_run.h"
#include "tests/testkit/log_capture.h"

namespace lumivar::test {
namespace {

using namespace std::chrono_literals;
using Kind = Received::Kind;

// Keeps the order and yields one kind per message, so a test can compare a whole conversation in a
// single check; an extra Stats then fails it just as a missing message does.
std::vector<Kind> kinds(const std::vector<Received>& messages) {
  std::vector<Kind> out;
  for (const auto& m : messages) out.push_back(m.kind);
  return out;
}

// Connected, any number of Stats, then one Ended.
void expect_session_order(const std::vector<Received>& messages) {
  // front() and back() need a non-empty vector, and with a single message both would look at the
  // same element.
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.front().kind, Kind::Connected);
  EXPECT_EQ(messages.back().kind, Kind::Ended);
  // Written as i + 1 < size() to leave out the last message: with five messages it checks indices
  // 1 to 3, with two it checks none, so Stats stay optional here.
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) EXPECT_EQ(messages[i].kind, Kind::Stats) << i;
}

TEST(PlaybackMessages, ASessionStreamsUntilTheStopFlagThenEndsWithNoReason) {
  // A value inherited from the shell would force the decoder choice; the "software" path expected
  // below is the one reached with the variable unset.
  unsetenv("LUMIVAR_DECODER");
  testkit::LogCapture logs("info,lumivar_client=debug");
  testhost::HostOptions options;
  options.welcome.mode = core::Mode{640, 360, 30};
  testhost::TestHost host(options);
  // Asks for a mode other than the one in the host's welcome, so the mode in Connected shows which
  // side decided.
  PlaybackRun run(request_for(host, core::Mode{1920, 1080, 60}));
  const auto first = run.wait_first(10s);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->kind, Kind::Connected);
  EXPECT_EQ(first->mode, (core::Mode{640, 360, 30}));  // the host's choice, not the request
  EXPECT_EQ(first->host_fp, host.fingerprint());
  EXPECT_TRUE(first->has_session);

  ASSERT_TRUE(replay(host, "360p", 30, 30).ok);
  // Let a statistics window close over the stream.
  std::this_thread::sleep_for(300ms);
  // The host keeps its side open, so the stop flag is what ends this session, and wait_done would
  // run into its limit without it.
  run.stop();
  ASSERT_TRUE(run.wait_done(10s));
  const auto messages = run.messages();
  expect_session_order(messages);
  // A stop by the user reaches the window as an Ended without a reason, while the log spells the
  // same end as "user".
  EXPECT_FALSE(messages.back().reason.has_value());
  // Three is Connected, one Stats and Ended, given that the order was checked above.
  EXPECT_GE(messages.size(), 3u);  // at least one Stats after a second of stream

  const auto first_frame = logs.find("first frame decoded");
  ASSERT_EQ(first_frame.size(), 1u);
  EXPECT_EQ(first_frame[0].target, "lumivar_client::session");
  EXPECT_EQ(first_frame[0].field("width"), "640");
  EXPECT_EQ(first_frame[0].field("height"), "360");
  EXPECT_EQ(first_frame[0].field("path"), "software");
  const auto ended = logs.find("session ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].field("reason"), "user");
  EXPECT_EQ(ended[0].field("total_frames"), "30");
  EXPECT_FALSE(logs.find("stream window").empty());
  // Sound started (its thread runs whether or not this machine has a
  // PipeWire session); the microphone was not asked for.
  EXPECT_TRUE(logs.find("audio disabled").empty());
  EXPECT_TRUE(logs.find("mic uplink disabled").empty());
  EXPECT_TRUE(run.stop_flag());
}

TEST(PlaybackMessages, APinMismatchIsOneConnectFailedAndNothingElse) {
  testkit::LogCapture logs;
  testhost::TestHost host{testhost::HostOptions{}};
  auto request = request_for(host);
  // Starts from the host's real fingerprint and inverts its first byte, for example 0x3f to 0xc0.
  // XOR with 0xFF changes any value, so the pin can never match by chance.
  request.pinned_fp = host.fingerprint();
  (*request.pinned_fp)[0] ^= 0xFF;
  PlaybackRun run(std::move(request));
  ASSERT_TRUE(run.wait_done(10s));
  const auto messages = run.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].kind, Kind::ConnectFailed);
  EXPECT_TRUE(messages[0].trust_rejected);
  EXPECT_EQ(messages[0].msg, "Host identity rejected — wrong fingerprint, or the host requires pairing");
  // A refused connection never becomes a session: there is no end to log, and the stop flag stays
  // clear, unlike after a session that the host ends.
  EXPECT_TRUE(logs.find("session ended").empty());
  EXPECT_FALSE(run.stop_flag());
  EXPECT_EQ(run.pictures(), 0u);
}

TEST(PlaybackMessages, OtherConnectFailuresCarryTheErrorsDebugForm) {
  struct Case {
    const char* name;
    std::string addr;
    std::chrono::milliseconds welcome_delay;
    std::chrono::nanoseconds timeout;
    std::string msg;
  };
  // In the first case the welcome is held back for 5000 ms while the request gives up after 300
  // ms, so the time-out has to win. The second has no delay and a 10 s limit, so its failure comes
  // from the address text and not from waiting.
  const Case cases[] = {
      {"time-out", "127.0.0.1", 5000ms, 300ms, "Connection timed out"},
      {"not an address", "localhost", 0ms, 10s, "Connect failed: InvalidArg(\"host:port\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testhost::HostOptions options;
    options.welcome_delay = c.welcome_delay;
    testhost::TestHost host(options);
    auto request = request_for(host);
    request.addr = c.addr;
    request.connect_timeout = c.timeout;
    PlaybackRun run(std::move(request));
    ASSERT_TRUE(run.wait_done(10s));
    const auto messages = run.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, Kind::ConnectFailed);
    EXPECT_FALSE(messages[0].trust_rejected);
    EXPECT_EQ(messages[0].msg, c.msg);
    host.shutdown();
  }
}

TEST(PlaybackMessages, WhenTheHostEndsTheWindowHearsItAfterTheEndIsLogged) {
  testkit::LogCapture logs;
  // The log callback and the PlaybackRun both append to this one list, which makes the order
  // between a log event and a window message comparable.
  Timeline timeline;
  logs.on_event([&](const testkit::LoggedEvent& e) {
    if (e.target == "lumivar_client::session") timeline.add("log: " + e.message);
  });
  testhost::HostOptions options;
  options.welcome.mode = core::Mode{640, 360, 30};
  testhost::TestHost host(options);
  PlaybackRun run(request_for(host), {}, &timeline);
  ASSERT_TRUE(run.wait_first(10s).has_value());
  ASSERT_TRUE(replay(host, "360p", 10, 60).ok);
  // Ten frames at 60 a second last about 170 ms; the pause lets the last ones be decoded before
  // the close, since total_frames must come out as 10.
  std::this_thread::sleep_for(200ms);
  host.close_session();
  ASSERT_TRUE(run.wait_done(10s));

  const auto messages = run.messages();
  expect_session_order(messages);
  EXPECT_EQ(messages.back().reason, "Host ended the session");
  const auto ended = logs.find("session ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].field("reason"), "Host ended the session");
  EXPECT_EQ(ended[0].field("total_frames"), "10");
  const auto entries = timeline.entries();
  const auto logged = std::find(entries.begin(), entries.end(), "log: session ended");
  const auto told = std::find(entries.begin(), entries.end(), "msg: Ended");
  ASSERT_NE(logged, entries.end());
  // If "msg: Ended" were missing, told would be end() and the comparison below would still hold,
  // so presence has to be established first.
  ASSERT_NE(told, entries.end());
  EXPECT_LT(logged, told);
  EXPECT_TRUE(run.stop_flag());  // the session sets it as it ends
}

TEST(PlaybackMessages, AStopFlagSetBeforeTheLoopEndsTheSessionWithoutReceiving) {
  testkit::LogCapture logs;
  testhost::TestHost host{testhost::HostOptions{}};
  auto request = request_for(host);
  // With the microphone requested, the empty search for "mic uplink disabled" below says something
  // about its start.
  request.mic_enabled = true;
  PlaybackRun run(std::move(request), {}, nullptr, /*stop_before_start=*/true);
  ASSERT_TRUE(run.wait_done(10s));
  const auto messages = run.messages();
  // An exact list and not expect_session_order: with the flag already set, not even one Stats may
  // appear between the two.
  EXPECT_EQ(kinds(messages), (std::vector<Kind>{Kind::Connected, Kind::Ended}));
  EXPECT_FALSE(messages.back().reason.has_value());
  const auto ended = logs.find("session ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].field("total_frames"), "0");
  EXPECT_EQ(ended[0].field("reason"), "user");
  // Sound and microphone were started before the loop, and released after it.
  EXPECT_TRUE(logs.find("mic uplink disabled").empty());
  EXPECT_TRUE(logs.find("audio disabled").empty());
}

TEST(PlaybackDecoderChoice, VaapiRequiredWithoutADeviceEndsBeforeStreaming) {
  // The environment belongs to the whole process, so it is set before the run starts its session.
  setenv("LUMIVAR_DECODER", "vaapi", 1);
  testkit::LogCapture logs;
  testhost::TestHost host{testhost::HostOptions{}};
  PlaybackRun run(request_for(host));
  ASSERT_TRUE(run.wait_done(10s));
  // Cleared only after the session is done, and ahead of the message checks, so that a failing
  // ASSERT there cannot pass the setting on to later tests.
  unsetenv("LUMIVAR_DECODER");
  const auto messages = run.messages();
  // The decoder is chosen after the connection stands, so its failure arrives as an Ended with a
  // reason and not as ConnectFailed.
  ASSERT_EQ(kinds(messages), (std::vector<Kind>{Kind::Connected, Kind::Ended}));
  EXPECT_EQ(messages.back().reason, "video decoder: LUMIVAR_DECODER=vaapi but VAAPI failed");
  EXPECT_TRUE(logs.find("session ended").empty());
  EXPECT_TRUE(logs.find("audio disabled").empty());  // sound was never started
  EXPECT_FALSE(run.stop_flag());
  // The session's end reaches the host once the last reference goes.
  EXPECT_TRUE(host.wait_for(5s, [](const testhost::SessionRecord& r) { return r.closed; }));
}

TEST(PlaybackDecoderChoice, SoftwareNeverTouchesVaapiAndUnsetFallsBackWithTheRealReason) {
  // The null pointer stands for "unset". The cast gives both list elements the type const char*,
  // without which the list's element type could not be deduced.
  for (const char* value : {"software", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(value ? value : "unset");
    if (value) {
      setenv("LUMIVAR_DECODER", value, 1);
    } else {
      unsetenv("LUMIVAR_DECODER");
    }
    // FFmpeg's trace output has to be captured, because the search for "AVHWDeviceContext" below
    // is how an attempt to open a device is noticed.
    testkit::LogCapture logs("info,ffmpeg=trace");
    testhost::HostOptions options;
    options.welcome.mode = core::Mode{640, 360, 30};
    testhost::TestHost host(options);
    PlaybackRun run(request_for(host));
    ASSERT_TRUE(run.wait_first(10s).has_value());
    ASSERT_TRUE(replay(host, "360p", 5, 60).ok);
    // Waits up to 2 s for all five pictures, because a stop sent earlier could cut off the last
    // ones and the count below is exact.
    for (int i = 0; i < 100 && run.pictures() < 5; ++i) std::this_thread::sleep_for(20ms);
    run.stop();
    ASSERT_TRUE(run.wait_done(10s));
    EXPECT_EQ(run.pictures(), 5u);

    bool vaapi_device_tried = false;
    for (const auto& e : logs.events()) {
      if (e.target == "ffmpeg" && e.message.find("AVHWDeviceContext") != std::string::npos) vaapi_device_tried = true;
    }
    const auto fallback = logs.find("VAAPI unavailable — software decode");
    if (value) {
      EXPECT_FALSE(vaapi_device_tried);
      EXPECT_TRUE(fallback.empty());
    } else {
      EXPECT_TRUE(vaapi_device_tried);
      ASSERT_EQ(fallback.size(), 1u);
      // The text in parentheses is FFmpeg's own description of AVERROR_EXTERNAL, so the log passes
      // on the library's error. This branch needs a machine on which no VAAPI device opens.
      EXPECT_EQ(fallback[0].field("reason"), "no VAAPI device (Generic error in an external library)");
    }
  }
  unsetenv("LUMIVAR_DECODER");
}

}  // namespace
}  // namespace lumivar::test
