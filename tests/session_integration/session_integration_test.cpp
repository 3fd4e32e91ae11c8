// The client library against the test host over loopback: handshake,
// frames, datagrams, control messages and the end of a session.

#include <dirent.h>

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

using SessionPtr = std::shared_ptr<ClientSession>;

// Always asks for 1920x1080 at 60 Hz, so a test that sees another mode knows it came from the
// host. Without a pin the connection is still made, and host_fp tells which fingerprint was met.
core::Result<SessionPtr> connect_to(TestHost& host, std::optional<Fingerprint> pin = std::nullopt,
                                    std::chrono::nanoseconds timeout = 10s, std::string ip = "127.0.0.1") {
  return ClientSession::connect(ip, host.port(), Mode{1920, 1080, 60}, 0, 0, 0, 0, 2, std::nullopt, pin, std::nullopt,
                                timeout);
}

// Log events captured while a test runs.
struct LogCapture {
  // The callback keeps `this`, and events may arrive from other threads, hence the lock. Message
  // and fields are copied into strings of their own so that entries outlive the callback.
  LogCapture() {
    log::set_capture([this](const log::Event& e) {
      std::lock_guard lock(mutex);
      Entry entry{std::string(e.message), {}};
      for (const auto& f : e.fields) entry.fields.emplace_back(std::string(f.name), f.value);
      events.push_back(std::move(entry));
    });
  }
  // Takes the callback away before the members it writes to are destroyed.
  ~LogCapture() { log::set_capture({}); }
  struct Entry {
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    // Gives the first field of that name, or an empty string if there is none, so a missing field
    // simply fails the comparison in a test.
    std::string field(std::string_view name) const {
      for (const auto& [n, v] : fields)
        if (n == name) return v;
      return {};
    }
  };
  // Returns copies, which stay valid after the lock is released while more events come in.
  std::vector<Entry> find(std::string_view message) {
    std::lock_guard lock(mutex);
    std::vector<Entry> out;
    for (const auto& e : events)
      if (e.message == message) out.push_back(e);
    return out;
  }
  std::mutex mutex;
  std::vector<Entry> events;
};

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
  // The estimate depends on real round trips, so it may be off by 50 ms from the 5 s set above.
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
  // A single flipped bit in byte 31 also catches a comparison that looks only at the start of the
  // fingerprint.
  other[31] ^= 1;
  auto mismatch = connect_to(host, other);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), CoreError::crypto());

  const auto t = std::chrono::steady_clock::now();
  auto named = connect_to(host, std::nullopt, 10s, "localhost");
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().debug(), "InvalidArg(\"host:port\")");
  // The call was given 10 s, so ending within one shows that the name was refused outright and did
  // not run into the timeout.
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
  EXPECT_GE(std::chrono::steady_clock::now() - t, 2s);
  const auto skew = logs.find("clock skew estimated (host-client)");
  ASSERT_EQ(skew.size(), 1u);
  EXPECT_EQ(skew[0].field("rounds"), "3");
  // Three probes are answered and the fourth is not. The client waits 2 s for it, then settles for
  // the three rounds it has, and the connection still succeeds.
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
  EXPECT_EQ((*session)->clock_offset_ns, 0);
  EXPECT_TRUE(logs.find("clock skew estimated (host-client)").empty());
  // One foreign reply ends the probing: no second probe is sent, no estimate is logged, and the 3
  // s offset of the host goes unnoticed while the session itself comes up.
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
  const auto& info = (*session)->host_info;
  EXPECT_EQ(info.compositor, 2);
  EXPECT_EQ(info.gamepad, 3);
  // The four bytes after compositor and pad are read with the lowest first: 1, 0, 0, 0 gives 1.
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

// The fixed seed makes every run send the same frames. Sizes run from 1 to 40,000 bytes, so no
// frame is empty, and small ones mix with ones that need many packets.
std::vector<SentFrame> synthetic_frames(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<SentFrame> frames;
  for (std::size_t i = 0; i < n; ++i) {
    SentFrame f;
    f.data.resize(1 + rng() % 40'000);
    for (auto& b : f.data) b = static_cast<std::uint8_t>(rng());
    f.frame_index = static_cast<std::uint32_t>(i);
    f.capture_time_ns = 1'000'000 * i + 7;
    // Frame 9 gets 8 and frame 10 gets 10 % 8 = 2. The remainder is at most 7, so bit 8 is set on
    // every tenth frame and nowhere else.
    f.flags = (i % 10 == 9) ? 8u : static_cast<std::uint32_t>(i % 8);  // every tenth frame is to be skipped
    frames.push_back(std::move(f));
  }
  return frames;
}

struct StreamCase {
  const char* name;
  std::uint8_t fec_scheme;
  bool encrypt;
};

// Each case sends 300 frames through a faulty link while a second thread receives. The 30 frames
// flagged 8 must not come out, which leaves 270 to compare in order.
TEST(SessionIntegration, LongStreamArrivesByteExactThroughLossDuplicatesAndReordering) {
  for (const StreamCase c : {StreamCase{"GF(2^8), encrypted", 0, true}, StreamCase{"GF(2^16), plain", 1, false},
                             StreamCase{"GF(2^8), plain", 0, false}, StreamCase{"GF(2^16), encrypted", 1, true}}) {
    SCOPED_TRACE(c.name);
    HostOptions options;
    options.welcome.fec_scheme = c.fec_scheme;
    options.welcome.encrypt = c.encrypt;
    options.welcome.recovery_percent = 30;
    options.welcome.max_data_per_block = 20;
    TestHost host(options);
    auto session = connect_to(host);
    ASSERT_TRUE(session.has_value()) << session.error().debug();

    const auto frames = synthetic_frames(300, 42 + c.fec_scheme);
    std::vector<SentFrame> expected;
    for (const auto& f : frames)
      if ((f.flags & 8) == 0) expected.push_back(f);

    std::vector<core::session::EncodedFrame> got;
    // Reading has to go on during the sending, because the session's queue holds only sixteen
    // frames. `got` belongs to this thread until the join.
    std::thread reader([&] {
      while (got.size() < expected.size()) {
        // Two seconds without a frame end the loop, so a lost frame shows up as a wrong count and
        // not as a test that hangs.
        auto f = (*session)->recv_video(2s);
        if (!f) break;
        got.push_back(std::move(*f));
      }
    });
    // Corruption is added only when the stream is encrypted; the plain cases see loss, duplicates
    // and reordering.
    testhost::Faults faults{.seed = 9, .loss = 0.10, .duplicate = 0.05, .corrupt = c.encrypt ? 0.02 : 0.0,
                            .reorder = true};
    ASSERT_TRUE(host.send_frames(frames, faults, 1ms));
    reader.join();
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(got[i].frame_index, expected[i].frame_index);
      EXPECT_EQ(got[i].flags, expected[i].flags);
      EXPECT_EQ(got[i].capture_time_ns, expected[i].capture_time_ns);
      // Compared inside EXPECT_TRUE so that a mismatch prints the frame number and not two buffers
      // of up to 40,000 bytes.
      EXPECT_TRUE(got[i].data == expected[i].data) << "frame " << expected[i].frame_index;
    }
    // Frames skipped because of their flag do not count as dropped.
    EXPECT_EQ((*session)->frames_dropped->load(), 0u);
  }
}

TEST(SessionIntegration, VideoQueueKeepsTheOldestSixteen) {
  TestHost host{HostOptions{}};
  auto session = connect_to(host);
  ASSERT_TRUE(session.has_value()) << session.error().debug();
  auto frames = synthetic_frames(20, 5);
  // Frames 9 and 19 would otherwise carry flag 8 and be skipped, and the indices below would no
  // longer run without a gap.
  for (auto& f : frames) f.flags = 0;
  ASSERT_TRUE(host.send_frames(frames, {}, 2ms));
  // Nobody reads while the twenty frames arrive, so the queue fills with 0 to 15 and the last four
  // find no room.
  std::this_thread::sleep_for(200ms);
  for (std::uint32_t i = 0; i < 16; ++i) {
    // With no time to wait, only what is already queued can be returned.
    auto f = (*session)->recv_video(0ns);
    ASSERT_TRUE(f.has_value()) << i;
    EXPECT_EQ(f->frame_index, i);
  }
  EXPECT_EQ((*session)->recv_video(0ns).error(), CoreError::no_frame());
}

TEST(SessionIntegration, LossReportsReachTheHostAbout750msApart) {
  TestHost host{HostOptions{}};
  auto session = connect_to(host);
  ASSERT_TRUE(session.has_value()) << session.error().debug();
  ASSERT_TRUE(host.wait_for(5s, [](const auto& r) { return r.loss_reports.size() >= 4; }));
  const auto rec = host.record();
  for (std::size_t i = 1; i < rec.loss_reports.size(); ++i) {
    const auto gap = rec.loss_reports[i].at - rec.loss_reports[i - 1].at;
    // The bounds around 750 ms leave room for scheduling delays on either side.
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
  // Reports from before the sending are left out of the maximum below.
  const std::size_t before = host.record().loss_reports.size();
  auto frames = synthetic_frames(40, 8);
  for (auto& f : frames) f.flags = 0;
  // Keeps the queue from filling during the sending. What it receives is ignored, and with 40
  // tries of at most 500 ms it ends even if frames are missing.
  std::thread drain([&] {
    for (int i = 0; i < 40; ++i) (void)(*session)->recv_video(500ms);
  });
  ASSERT_TRUE(host.send_frames(frames, testhost::Faults{.seed = 3, .loss = 0.2}, 1ms));
  drain.join();
  // Two further reports are awaited, since the traffic may fall across the end of a reporting
  // window.
  ASSERT_TRUE(host.wait_for(3s, [&](const auto& r) { return r.loss_reports.size() >= before + 2; }));
  const auto rec = host.record();
  std::uint64_t max_ppm = 0;
  // The highest value is taken because windows with little or no traffic report less than the one
  // that saw the loss.
  for (std::size_t i = before; i < rec.loss_reports.size(); ++i) max_ppm = std::max<std::uint64_t>(max_ppm, rec.loss_reports[i].ppm);
  // About a fifth of the shards were rebuilt; no frame was given up.
  EXPECT_GT(max_ppm, 100'000u);
  // A loss of 0.2 is 200,000 parts per million; the bounds allow 100,000 either way.
  EXPECT_LT(max_ppm, 300'000u);
}

}  // namespace
}  // namespace lumivar
