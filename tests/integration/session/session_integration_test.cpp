// The client library against the test host over loopback: handshake,
// frames, datagrams, control messages and the end of a session.

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/client/client_session.h"
#include "core/support/log.h"
#include "testhost/session/host_session.h"
#include "tests/integration/session/flood.h"
#include "tests/testkit/log_capture.h"
#include "tests/testkit/process_resources.h"

namespace lumivar {
namespace {

using namespace std::chrono_literals;
using core::CoreError;
using core::Mode;
using core::client::ClientSession;
using core::client::Fingerprint;
using testhost::Bytes;
using testhost::HostOptions;
using testhost::SentFrame;
using testhost::TestHost;

using testkit::LogCapture;

using SessionPtr = std::shared_ptr<ClientSession>;

// Each connection asks for 1920x1080 at 60 Hz, which differs from the modes the tests expect back.
// A test that reads 2560x1440 or 1280x720 from mode() therefore knows the value came from the
// host's Welcome and is not an echo of the request.
core::Result<SessionPtr> connect_to(TestHost& host, std::optional<Fingerprint> pin = std::nullopt,
                                    std::chrono::nanoseconds timeout = 10s, std::string ip = "127.0.0.1") {
  return ClientSession::connect({.host = std::move(ip), .port = host.port(), .mode = Mode{1920, 1080, 60}, .pin = pin},
                                timeout);
}

TEST(SessionIntegration, ConnectsAndReportsFingerprintModeAndClockOffset) {
  HostOptions options;
  options.welcome.mode = Mode{2560, 1440, 120};
  options.clock_offset_ns = 5'000'000'000;  // host clock 5 s ahead
  TestHost host(options);
  LogCapture logs;
  auto session = connect_to(host);
  ASSERT_TRUE(session.has_value()) << session.error().debug();
  EXPECT_EQ((*session)->host_fp, host.fingerprint());
  EXPECT_EQ((*session)->mode(), (Mode{2560, 1440, 120}));
  // The estimate includes loopback and scheduling delays, so it may be off by 50 ms from the 5 s
  // set above.
  EXPECT_NEAR(static_cast<double>((*session)->clock_offset_ns), 5e9, 50e6);
  const auto skew = logs.find("clock skew estimated (host-client)");
  ASSERT_EQ(skew.size(), 1u);
  EXPECT_EQ(skew[0].field("rounds"), "8");
  // A 53-byte Welcome names no compositor or pad.
  EXPECT_TRUE(logs.find("host resolved compositor").empty());
  EXPECT_TRUE(logs.find("host resolved gamepad backend").empty());
  const auto rec = host.record();
  EXPECT_EQ(rec.hello.size(), 26u);
  EXPECT_EQ(rec.clock_probes, 8u);
}


TEST(SessionIntegration, PinsAndRefusesHostNames) {
  TestHost host{HostOptions{}};
  {
    auto pinned = connect_to(host, host.fingerprint());
    ASSERT_TRUE(pinned.has_value()) << pinned.error().debug();
    EXPECT_EQ((*pinned)->host_fp, host.fingerprint());
  }
  Fingerprint other = host.fingerprint();
  // One flipped bit in the last byte: a pin check that compares only part of the fingerprint would
  // let this through.
  other[31] ^= 1;
  auto mismatch = connect_to(host, other);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), CoreError::crypto());

  const auto t = std::chrono::steady_clock::now();
  auto named = connect_to(host, std::nullopt, 10s, "localhost");
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().debug(), "InvalidArg(\"host:port\")");
  // The time-out given is 10 s, so an answer within one second shows the name was refused outright
  // and not after a failed attempt to connect.
  EXPECT_LT(std::chrono::steady_clock::now() - t, 1s);
}

TEST(SessionIntegration, ClockProbeEndsTwoSecondsAfterTheLastReply) {
  HostOptions options;
  options.clock_replies = 3;
  TestHost host(options);
  LogCapture logs;
  const auto t = std::chrono::steady_clock::now();
  auto session = connect_to(host);
  ASSERT_TRUE(session.has_value()) << session.error().debug();
  // The host answers three probes and leaves the fourth unanswered. The connection still succeeds,
  // but only after the two-second wait for that last reply, and the offset is estimated from the
  // three rounds that finished.
  EXPECT_GE(std::chrono::steady_clock::now() - t, 2s);
  const auto skew = logs.find("clock skew estimated (host-client)");
  ASSERT_EQ(skew.size(), 1u);
  EXPECT_EQ(skew[0].field("rounds"), "3");
  EXPECT_EQ(host.record().clock_probes, 4u);
}

TEST(SessionIntegration, ForeignClockReplyLeavesTheOffsetAtZero) {
  HostOptions options;
  options.foreign_clock_reply = true;
  options.clock_offset_ns = 3'000'000'000;
  TestHost host(options);
  LogCapture logs;
  auto session = connect_to(host);
  ASSERT_TRUE(session.has_value()) << session.error().debug();
  // The host's clock is set 3 s ahead, so an offset of exactly 0 shows the foreign reply was not
  // used. It also ends the probing: one probe is sent, no estimate is logged, and the connection
  // is still made.
  EXPECT_EQ((*session)->clock_offset_ns, 0);
  EXPECT_TRUE(logs.find("clock skew estimated (host-client)").empty());
  EXPECT_EQ(host.record().clock_probes, 1u);
}

TEST(SessionIntegration, WelcomeTailIsResolvedAndLogged) {
  HostOptions options;
  //           comp pad  word             depth prim tr  mat  full chroma channels
  options.welcome.tail = {2, 3, 1, 0, 0, 0, 10, 9, 16, 9, 1, 3, 6};
  TestHost host(options);
  LogCapture logs;
  auto session = connect_to(host);
  ASSERT_TRUE(session.has_value()) << session.error().debug();
  // The tail is 13 bytes: 2 and 3 come first, then 1, 0, 0, 0 is read low byte first as the word
  // 1. The depth 10 follows at index 6, chroma 3 is at index 11 and the channel count 6 is last.
  // The four bytes between depth and chroma are not checked here.
  const auto& info = (*session)->host_info;
  EXPECT_EQ(info.compositor, 2);
  EXPECT_EQ(info.gamepad, 3);
  EXPECT_EQ(info.welcome_word, 1u);
  EXPECT_EQ(info.bit_depth, 10);
  EXPECT_EQ(info.chroma, 3);
  EXPECT_EQ(info.audio_channels, 6);
  const auto comp = logs.find("host resolved compositor");
  ASSERT_EQ(comp.size(), 1u);
  EXPECT_EQ(comp[0].field("compositor"), "wlroots");
  const auto pad = logs.find("host resolved gamepad backend");
  ASSERT_EQ(pad.size(), 1u);
  EXPECT_EQ(pad[0].field("gamepad"), "xboxone");
}

// The same seed gives the same frames, so a failure can be repeated. Capture times are 1 ms apart
// with an odd 7 ns added, which would expose rounding on the way.
std::vector<SentFrame> synthetic_frames(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<SentFrame> frames;
  for (std::size_t i = 0; i < n; ++i) {
    SentFrame f;
    // The length runs from 1 to 40,000 bytes, so there are frames of very different sizes but no
    // empty one.
    f.data.resize(1 + rng() % 40'000);
    for (auto& b : f.data) b = static_cast<std::uint8_t>(rng());
    f.frame_index = static_cast<std::uint32_t>(i);
    f.capture_time_ns = 1'000'000 * i + 7;
    // Frame 8 gets flags 0, frame 9 gets 8 and frame 12 gets 4. Tests that need every frame
    // delivered set the flags back to 0.
    f.flags = (i % 10 == 9) ? 8u : static_cast<std::uint32_t>(i % 8);  // every tenth frame is to be skipped
    frames.push_back(std::move(f));
  }
  return frames;
}

// One set of Welcome settings for the long stream test. Scheme 0 is GF(2^8) and 1 is GF(2^16); the
// four cases cover each scheme with and without encryption.
struct StreamCase {
  const char* name;
  std::uint8_t fec_scheme;
  bool encrypt;
};

TEST(SessionIntegration, LongStreamArrivesByteExactThroughLossDuplicatesAndReordering) {
  for (const StreamCase c : {StreamCase{"GF(2^8), encrypted", 0, true}, StreamCase{"GF(2^16), plain", 1, false},
                             StreamCase{"GF(2^8), plain", 0, false}, StreamCase{"GF(2^16), encrypted", 1, true}}) {
    SCOPED_TRACE(c.name);
    HostOptions options;
    options.welcome.fec_scheme = c.fec_scheme;
    options.welcome.encrypt = c.encrypt;
    // Recovery data is set well above the fault rate used below, about 10 percent lost plus 2
    // percent corrupted, so that every frame can be rebuilt.
    options.welcome.recovery_percent = 30;
    options.welcome.max_data_per_block = 20;
    TestHost host(options);
    auto session = connect_to(host);
    ASSERT_TRUE(session.has_value()) << session.error().debug();

    const auto frames = synthetic_frames(300, 42 + c.fec_scheme);
    // Frames with flag 8 are sent but must not come out of recv_video: of 300 frames, 30 carry it
    // and 270 are expected.
    std::vector<SentFrame> expected;
    for (const auto& f : frames)
      if ((f.flags & 8) == 0) expected.push_back(f);

    std::vector<core::session::EncodedFrame> got;
    // Reading has to run alongside sending, because the client's video queue holds just 16 frames.
    // `got` belongs to this thread until the join. A gap of 2 s without a frame ends the loop, so
    // a lost frame fails the size check instead of hanging the test.
    std::thread reader([&] {
      while (got.size() < expected.size()) {
        auto f = (*session)->recv_video(2s);
        if (!f) break;
        got.push_back(std::move(*f));
      }
    });
    // The fixed seed makes the faults repeatable. Corruption is injected only in the encrypted
    // cases.
    testhost::Faults faults{.seed = 9, .loss = 0.10, .duplicate = 0.05, .corrupt = c.encrypt ? 0.02 : 0.0,
                            .reorder = true};
    ASSERT_TRUE(host.send_frames(frames, faults, 1ms));
    reader.join();
    // Stops here on a shortfall, since the loop below indexes `got` by the length of `expected`.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(got[i].frame_index, expected[i].frame_index);
      EXPECT_EQ(got[i].flags, expected[i].flags);
      EXPECT_EQ(got[i].capture_time_ns, expected[i].capture_time_ns);
      EXPECT_TRUE(got[i].data == expected[i].data) << "frame " << expected[i].frame_index;
    }
    // The 30 frames skipped on account of their flag must not count as dropped either.
    EXPECT_EQ((*session)->frames_dropped(), 0u);
  }
}

TEST(SessionIntegration, VideoQueueKeepsTheOldestSixteen) {
  TestHost host{HostOptions{}};
  auto session = connect_to(host);
  ASSERT_TRUE(session.has_value()) << session.error().debug();
  auto frames = synthetic_frames(20, 5);
  // Without this, frame 9 would be skipped for its flag and the indices read back below would no
  // longer run from 0 to 15 without a gap.
  for (auto& f : frames) f.flags = 0;
  ASSERT_TRUE(host.send_frames(frames, {}, 2ms));
  // Then a fence: one datagram of a frame that never completes, and a frame
  // far enough ahead to push it out of the reassembly window. The client
  // handles datagrams in order and offers each frame as it completes, so once
  // it counts that dropped frame it has offered every frame before it.
  SentFrame partial{Bytes(20'000, 0x5A), 0, 20, 0};
  SentFrame far_ahead{Bytes(100, 0xA5), 0, 20 + 17, 0};
  const auto partial_datagrams = host.prepare_frames(std::span(&partial, 1), {});
  // With more than one datagram in the frame, sending just the first leaves it incomplete, as the
  // fence needs.
  ASSERT_GT(partial_datagrams.size(), 1u);
  ASSERT_TRUE(host.send_prepared(std::span(partial_datagrams).first(1)));
  ASSERT_TRUE(host.send_frames(std::span(&far_ahead, 1), {}));
  for (int i = 0; i < 5000 && (*session)->frames_dropped() == 0; ++i) std::this_thread::sleep_for(1ms);
  // Exactly one: frames 16 to 19, turned away by the full queue, are not counted as dropped, only
  // the partial frame that left the reassembly window is.
  ASSERT_EQ((*session)->frames_dropped(), 1u);
  for (std::uint32_t i = 0; i < 16; ++i) {
    auto f = (*session)->recv_video(0ns);
    ASSERT_TRUE(f.has_value()) << i;
    EXPECT_EQ(f->frame_index, i);
  }
  // The session is still open, so an empty queue read with no waiting time gives no_frame. Once
  // the session has ended the same read gives closed.
  EXPECT_EQ((*session)->recv_video(0ns).error(), CoreError::no_frame());
}

TEST(SessionIntegration, LossReportsReachTheHostAbout750msApart) {
  TestHost host{HostOptions{}};
  auto session = connect_to(host);
  ASSERT_TRUE(session.has_value()) << session.error().debug();
  // Four reports give at least three gaps to measure. At 750 ms each they take about 3 s, within
  // the 5 s allowed.
  ASSERT_TRUE(host.wait_for(5s, [](const auto& r) { return r.loss_reports.size() >= 4; }));
  const auto rec = host.record();
  for (std::size_t i = 1; i < rec.loss_reports.size(); ++i) {
    const auto gap = rec.loss_reports[i].at - rec.loss_reports[i - 1].at;
    EXPECT_GT(gap, 650ms);
    EXPECT_LT(gap, 900ms);
    EXPECT_EQ(rec.loss_reports[i].ppm, 0u);  // nothing arrived
  }
}

TEST(SessionIntegration, LossReportCountsRebuiltShardsAndDroppedFrames) {
  HostOptions options;
  options.welcome.recovery_percent = 50;
  options.welcome.max_data_per_block = 10;
  TestHost host(options);
  auto session = connect_to(host);
  ASSERT_TRUE(session.has_value()) << session.error().debug();
  // Wait for a report so that the next window starts clean.
  ASSERT_TRUE(host.wait_for(3s, [](const auto& r) { return !r.loss_reports.empty(); }));
  // Reports from here on may cover the burst; the ones before it are left out of the maximum
  // below.
  const std::size_t before = host.record().loss_reports.size();
  auto frames = synthetic_frames(40, 8);
  for (auto& f : frames) f.flags = 0;
  // Keeps the video queue from filling up during the burst. The frames themselves are not checked,
  // and the time-out on each call lets the thread finish even if some are missing.
  std::thread drain([&] {
    for (int i = 0; i < 40; ++i) (void)(*session)->recv_video(500ms);
  });
  ASSERT_TRUE(host.send_frames(frames, testhost::Faults{.seed = 3, .loss = 0.2}, 1ms));
  drain.join();
  // The burst may straddle the end of a window, so one further report might cover only part of it.
  // Two make sure that a report closing after the burst is in.
  ASSERT_TRUE(host.wait_for(3s, [&](const auto& r) { return r.loss_reports.size() >= before + 2; }));
  const auto rec = host.record();
  std::uint64_t max_ppm = 0;
  // Windows before or after the burst may report 0, so the highest value is the one to judge.
  for (std::size_t i = before; i < rec.loss_reports.size(); ++i) max_ppm = std::max<std::uint64_t>(max_ppm, rec.loss_reports[i].ppm);
  // About a fifth of the shards were rebuilt; no frame was given up.
  EXPECT_GT(max_ppm, 100'000u);
  // A loss of 0.2 is 200,000 ppm. The bounds leave 100,000 on either side, as the share rebuilt
  // varies with what each window happens to hold.
  EXPECT_LT(max_ppm, 300'000u);
}


TEST(SessionIntegration, InputMicAndControllerExtrasArriveByteExact) {
  using namespace core::client;
  TestHost host{HostOptions{}};
  auto session = connect_to(host);
  ASSERT_TRUE(session.has_value()) << session.error().debug();
  auto& s = **session;
  s.send_input(InputEvent{InputKind::KeyDown, 0x41, 0, 0, 0});
  s.send_input(InputEvent{InputKind::Scroll, 1, 120, 0, 0});
  ASSERT_TRUE(s.send_mic(9, 0x0102030405060708ull, {0xF8, 0xFF, 0xFE}).has_value());
  s.send_gamepad_extra(Touchpad{0, 1, false, 65535, 0});
  s.send_gamepad_extra(Motion{0, {1, -1, 2}, {-3, 4, -5}});
  ASSERT_TRUE(host.wait_for(3s, [](const auto& r) { return r.datagrams.size() >= 5; }));
  auto got = host.record().datagrams;
  // Input, microphone and controller extras are not promised to arrive in the order of the calls,
  // so both lists are sorted and only their contents are compared.
  std::sort(got.begin(), got.end());
  // The first byte tells the kinds apart: 0xC8 for input, 0xCB for microphone, 0xCC for controller
  // extras, whose second byte is 1 for touchpad and 2 for motion. Numbers go low byte first: 120
  // is 0x78 followed by zeros, the microphone's 0x0102030405060708 becomes 8 down to 1, and -3 as
  // a 16-bit value is 0xFD, 0xFF.
  std::vector<Bytes> want = {
      {0xC8, 0x00, 0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {0xC8, 0x06, 0x01, 0, 0, 0, 0x78, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {0xCB, 9, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0xF8, 0xFF, 0xFE},
      {0xCC, 1, 0, 1, 0, 0xFF, 0xFF, 0, 0},
      {0xCC, 2, 0, 1, 0, 0xFF, 0xFF, 2, 0, 0xFD, 0xFF, 4, 0, 0xFB, 0xFF},
  };
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST(SessionIntegration, HostDatagramsAreQueuedWithDropsAndClosedComesAfterThem) {
  using namespace core::client;
  TestHost host{HostOptions{}};
  auto session = connect_to(host);
  ASSERT_TRUE(session.has_value()) << session.error().debug();
  auto& s = **session;
  // 70 sound packets: the 64 oldest stay.
  for (std::uint32_t i = 0; i < 70; ++i) {
    // Tag, four bytes of sequence number, eight bytes of timestamp (1), then the one-byte payload
    // 0xAB, all low byte first.
    Bytes d{0xC9, static_cast<std::uint8_t>(i), 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xAB};
    ASSERT_TRUE(host.send_datagram(d));
  }
  ASSERT_TRUE(host.send_datagram({0xCA, 0, 0, 0x10, 0, 0x20, 0}));
  ASSERT_TRUE(host.send_datagram({0xCA, 0, 0, 0x10, 0}));  // too short
  ASSERT_TRUE(host.send_datagram({0xCD, 1, 0, 255, 128, 0}));
  ASSERT_TRUE(host.send_datagram({0xCD, 3, 0, 1}));
  ASSERT_TRUE(host.send_datagram({0xCD, 4, 0, 1}));  // unknown subtype
  // An input event, which otherwise travels from client to host. It must not show up in any of the
  // queues read below.
  ASSERT_TRUE(host.send_datagram({0xC8, 0, 0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Gives the datagrams time to reach the client's queues before the session is closed behind
  // them.
  std::this_thread::sleep_for(300ms);
  host.close_session();

  // Nothing was read while the 70 packets came in, so 0 to 63 filled the queue and 64 to 69 were
  // discarded.
  for (std::uint32_t i = 0; i < 64; ++i) {
    auto a = s.recv_audio(1s);
    ASSERT_TRUE(a.has_value()) << i;
    EXPECT_EQ(a->seq, i);
    EXPECT_EQ(a->timestamp_ns, 1u);
    EXPECT_EQ(a->opus, Bytes{0xAB});
  }
  // One rumble and two HID outputs are all that is left of the malformed and valid datagrams: the
  // closed errors further down show that the short rumble and the unknown subtype were not queued.
  EXPECT_EQ(s.recv_rumble(1s).value(), (Rumble{0, 0x10, 0x20}));
  EXPECT_EQ(s.recv_hid_output(1s).value(), HidOutput(Lightbar{0, 255, 128, 0}));
  EXPECT_EQ(s.recv_hid_output(1s).value(), HidOutput(TriggerEffect{0, 1, {}}));
  // After the host ended the session: Closed once each queue is empty.
  EXPECT_EQ(s.recv_audio(2s).error(), CoreError::closed());
  EXPECT_EQ(s.recv_rumble(2s).error(), CoreError::closed());
  EXPECT_EQ(s.recv_hid_output(2s).error(), CoreError::closed());
  EXPECT_EQ(s.recv_video(2s).error(), CoreError::closed());
  // The runtime has shut down: the mic queue is closed.
  for (int i = 0; i < 100 && s.send_mic(1, 1, {}).has_value(); ++i) std::this_thread::sleep_for(10ms);
  // The loop above waits up to a second, because the queues can report closed slightly before the
  // runtime has finished shutting down.
  EXPECT_EQ(s.send_mic(1, 1, {}).error(), CoreError::closed());
  EXPECT_EQ(s.start_speed_test(1, 1).error(), CoreError::closed());
}

TEST(SessionIntegration, ModeSwitchAcceptedOrRefused) {
  using namespace core::client;
  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "refused");
    HostOptions options;
    options.accept_mode_switch = accept;
    TestHost host(options);
    LogCapture logs;
    auto session = connect_to(host);
    ASSERT_TRUE(session.has_value()) << session.error().debug();
    (*session)->send_control(SwitchModeCommand{Mode{800, 600, 30}});
    (*session)->send_control(RequestKeyframeCommand{});
    // The keyframe request was sent after the mode switch, so it serves as a fence: once the host
    // has counted it, the switch has been handled and can be checked without a further wait.
    ASSERT_TRUE(host.wait_for(3s, [](const auto& r) { return r.keyframe_requests == 1; }));
    EXPECT_EQ(host.record().mode_switches, std::vector<Mode>{Mode(800, 600, 30)});
    const char* event = accept ? "host accepted mode switch" : "host rejected mode switch";
    // The host's answer still has to travel back, so its log entry is polled for, up to about a
    // second.
    for (int i = 0; i < 200 && logs.find(event).empty(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(logs.find(event).size(), 1u);
    if (accept) {
      EXPECT_EQ((*session)->mode(), (Mode{800, 600, 30}));
      EXPECT_EQ(logs.find(event)[0].field("mode"), "Mode { width: 800, height: 600, refresh_hz: 30 }");
    } else {
      // A refusal leaves the mode from the Welcome in force, neither the 800x600 asked for nor the
      // 1920x1080 of the connect request.
      EXPECT_EQ((*session)->mode(), (Mode{1280, 720, 60}));
      EXPECT_EQ(logs.find(event)[0].field("active"), "Mode { width: 1280, height: 720, refresh_hz: 60 }");
    }
  }
}

TEST(SessionIntegration, UnknownHostMessagesAreIgnored) {
  TestHost host{HostOptions{}};
  LogCapture logs;
  auto session = connect_to(host);
  ASSERT_TRUE(session.has_value()) << session.error().debug();
  // A 19-byte message of type 0x02 and an empty one.
  Bytes long_reply{'L', 'M', 'V', 'c', 0x02, 1};
  long_reply.resize(19, 0);
  ASSERT_TRUE(host.send_control(long_reply));
  ASSERT_TRUE(host.send_control({}));
  for (int i = 0; i < 200 && logs.find("unknown control message — ignoring").size() < 2; ++i) std::this_thread::sleep_for(5ms);
  // Exactly two, one for each message: the empty one is reported like the long one and does not
  // end the control stream.
  EXPECT_EQ(logs.find("unknown control message — ignoring").size(), 2u);
  EXPECT_EQ((*session)->mode(), (Mode{1280, 720, 60}));
  // The stream still works afterwards.
  (*session)->send_control(core::client::RequestKeyframeCommand{});
  EXPECT_TRUE(host.wait_for(3s, [](const auto& r) { return r.keyframe_requests == 1; }));
}

TEST(SessionIntegration, SpeedTestEndToEnd) {
  HostOptions options;
  options.welcome.encrypt = false;
  options.speed_test_datagrams = 400;
  options.speed_test_datagram_bytes = 1000;
  TestHost host(options);
  LogCapture logs;
  auto session = connect_to(host);
  ASSERT_TRUE(session.has_value()) << session.error().debug();
  // Before a test is started the report equals a default one, so `done` is false when the polling
  // below begins.
  EXPECT_EQ((*session)->speed_test_report(), core::client::SpeedTestReport{});
  ASSERT_TRUE((*session)->start_speed_test(3'000'000, 2000).has_value());
  core::client::SpeedTestReport report;
  // Polls for up to about 4 s, twice the 2000 ms the test is asked to run.
  for (int i = 0; i < 400 && !report.done; ++i) {
    std::this_thread::sleep_for(10ms);
    report = (*session)->speed_test_report();
  }
  ASSERT_TRUE(report.done);
  EXPECT_EQ(host.record().speed_tests, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3'000'000, 2000}}));
  EXPECT_EQ(report.wire_packets_sent, 400u);
  EXPECT_EQ(report.send_dropped, 0u);
  // 400 datagrams of 1000 bytes each.
  EXPECT_EQ(report.host_goodput_bytes, 400'000u);
  EXPECT_EQ(report.host_value, 7u);
  EXPECT_EQ(report.duration_ms, 2000u);
  // The first sample is taken before any probe traffic lands, so every
  // probe datagram counts (loopback loses none).
  EXPECT_EQ(report.delivered_packets, 400u);
  EXPECT_EQ(report.delivered_bytes, 400'000u);
  // Bits per millisecond are the same as kilobits per second: 400,000 bytes times 8 over 2000 ms
  // gives 1600.
  EXPECT_EQ(report.throughput_kbps, 400'000u * 8 / 2000);
  EXPECT_FLOAT_EQ(report.loss_pct, 0.0f);
  EXPECT_FLOAT_EQ(report.drop_pct, 0.0f);
  // The report is frozen just before the event is logged on the session's thread.
  auto event = logs.find("speed-test probe result");
  for (int i = 0; i < 200 && event.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    event = logs.find("speed-test probe result");
  }
  ASSERT_EQ(event.size(), 1u);
  EXPECT_EQ(event[0].field("delivered_packets"), "400");
  EXPECT_EQ(event[0].field("wire_packets_sent"), "400");
}

TEST(SessionIntegration, ConnectTimeOutWithALateWelcomeEndsByItself) {
  HostOptions options;
  options.await_approval = true;
  TestHost host(options);
  const auto t = std::chrono::steady_clock::now();
  auto session = connect_to(host, std::nullopt, 300ms);
  ASSERT_FALSE(session.has_value());
  // The host holds its Welcome back until approve(), so the 300 ms run out first. The caller gets
  // the time-out at once, while the attempt itself lives on in the background.
  EXPECT_EQ(session.error(), CoreError::timeout());
  EXPECT_LT(std::chrono::steady_clock::now() - t, 1s);
  // The Welcome comes later: the session still starts, ends at once and
  // closes with "client closed".
  host.approve();
  ASSERT_TRUE(host.wait_for(10s, [](const auto& r) { return r.closed; }));
  const auto rec = host.record();
  // A known client data port shows that the late session really got as far as starting before it
  // closed; the reason and code 0 show an orderly end.
  EXPECT_NE(rec.client_data_port, 0);
  EXPECT_EQ(rec.close_reason, "client closed");
  EXPECT_EQ(rec.close_code, 0u);
}

TEST(SessionIntegration, DroppingTheSessionJoinsPromptlyAndClosesTheConnection) {
  TestHost host{HostOptions{}};
  auto session = connect_to(host);
  ASSERT_TRUE(session.has_value()) << session.error().debug();
  const auto t = std::chrono::steady_clock::now();
  // Lets go of the test's reference, so the session is torn down inside this call and the time
  // measured includes joining its threads.
  session->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t, 200ms);
  ASSERT_TRUE(host.wait_for(3s, [](const auto& r) { return r.closed; }));
  EXPECT_EQ(host.record().close_reason, "client closed");
  // The connection was closed by the client's application, so the host did not just see it fall
  // silent and time out.
  EXPECT_EQ(host.record().close_origin, "peer_application");
}

// A flood of datagrams from the host's data address keeps the data socket
// full whatever the pump takes from it; the pump still sees the stop flag
// after a bounded amount of work, so dropping the session stays prompt.
TEST(SessionIntegration, DroppingTheSessionDuringAFloodIsPrompt) {
  TestHost host{HostOptions{}};
  auto session = connect_to(host);
  ASSERT_TRUE(session.has_value()) << session.error().debug();
  // The flood needs the client's data port as its target, and the host learns it only some time
  // after the connection is made.
  ASSERT_TRUE(host.wait_for(3s, [](const auto& r) { return r.client_data_port != 0; }));
  const auto rec = host.record();
  testing::Flood flood(rec.host_data_port, rec.client_data_port, 20s);
  // Timing starts after a million datagrams, when the flood is well under way; a drop measured
  // earlier might meet an idle socket.
  flood.wait_for(1'000'000);
  const auto t = std::chrono::steady_clock::now();
  session->reset();
  const auto took = std::chrono::steady_clock::now() - t;
  // Both the duration and this count are taken before the flood is stopped, since stop() joins the
  // sender threads and would add their time to the drop.
  const std::uint64_t sent = flood.sent();
  flood.stop();
  RecordProperty("drop_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // Without the bound the drop waits for the flood to end (20 s).
  EXPECT_LT(took, 2s) << "flood of " << sent << " datagrams";
  ASSERT_TRUE(host.wait_for(3s, [](const auto& r) { return r.closed; }));
  EXPECT_EQ(host.record().close_reason, "client closed");
}

TEST(SessionIntegration, FiftyConnectDropCyclesLeakNothing) {
  TestHost host{HostOptions{}};
  // One warm-up cycle, so lazily created process-wide state is in place.
  { auto warm = connect_to(host); ASSERT_TRUE(warm.has_value()); }
  // Lets the warm-up session wind down before the baseline is taken, so that its threads and
  // descriptors weigh less in the comparison.
  std::this_thread::sleep_for(300ms);
  const testkit::ProcessResources before = testkit::process_resources();
  // Each session is dropped at the end of its own pass, so connecting and tearing down alternate
  // and no two sessions are held at once.
  for (int i = 0; i < 50; ++i) {
    auto session = connect_to(host);
    ASSERT_TRUE(session.has_value()) << i << ": " << session.error().debug();
  }
  // The hole-punch threads end up to 2 s after their stop flag.
  const testkit::ProcessResources after = testkit::wait_for_resources_back(before, 6s);
  // Fewer than before is fine, as the baseline may still hold remains of the warm-up; only growth
  // over the 50 cycles counts as a leak.
  EXPECT_LE(after.fds, before.fds);
  EXPECT_LE(after.threads, before.threads);
  // The 50 cycles plus the warm-up, which shows that each connect reached the host as a session of
  // its own.
  EXPECT_EQ(host.sessions_accepted(), 51u);
}

}  // namespace
}  // namespace lumivar
