#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/client/client_session.h"
#include "core/client/frame_pump.h"

namespace lumivar::core::client {
namespace {

using namespace std::chrono_literals;
using session::EncodedFrame;

// Stands in for the data session: frames and errors the test scripts, and
// counters it moves; NoFrame when the script is empty.
class ScriptedSource {
 public:
  Result<EncodedFrame> poll_frame() {
    std::lock_guard lock(mutex_);
    ++polls_;
    if (script_.empty()) {
      events_.push_back('n');
      return fail(CoreError::no_frame());
    }
    auto next = std::move(script_.front());
    script_.pop_front();
    events_.push_back(next ? 'f' : 'e');
    return next;
  }
  const session::SessionStats& stats() const { return stats_; }
  // Nothing to wait on: the script is there or it is not.
  Result<bool> wait_readable(std::chrono::microseconds max) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back('w');
      longest_wait_ = std::max(longest_wait_, max);
    }
    std::this_thread::sleep_for(max);
    return false;
  }
  // What the pump asked for, in order: f a frame, n NoFrame, e an error,
  // w a wait.
  std::string events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::chrono::microseconds longest_wait() {
    std::lock_guard lock(mutex_);
    return longest_wait_;
  }
  session::SessionStats& counters() { return stats_; }
  void push(Result<EncodedFrame> item) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(item));
  }
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return script_.size();
  }
  std::uint64_t polls() {
    std::lock_guard lock(mutex_);
    return polls_;
  }

 private:
  std::mutex mutex_;
  std::deque<Result<EncodedFrame>> script_;
  std::uint64_t polls_ = 0;
  std::string events_;
  std::chrono::microseconds longest_wait_{0};
  session::SessionStats stats_;
};

// The loss-report clock, moved by the test alone.
class TestClock {
 public:
  using TimePoint = LossReportWindow::Clock::time_point;
  TimePoint now() const { return now_.load(); }
  void advance(std::chrono::milliseconds by) { now_.store(now_.load() + by); }

 private:
  std::atomic<TimePoint> now_{TimePoint{} + std::chrono::hours(1)};
};

struct PumpFixture : ::testing::Test {
  PumpFixture() {
    auto [vtx, vrx] = make_bounded_queue<EncodedFrame>(kVideoQueueCapacity);
    auto [ctx, crx] = make_unbounded_queue<ControlCommand>();
    links = FramePumpLinks{std::move(vtx), std::move(ctx), std::make_shared<std::atomic<bool>>(false),
                           std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<SharedSpeedTest>()};
    video_rx = std::move(vrx);
    control_rx = std::move(crx);
  }
  ~PumpFixture() override { stop(); }

  void start() {
    pump = std::thread([this] { run_frame_pump(source, links, [this] { return clock.now(); }); });
  }
  // Two more polls: a whole pass, loss check included, has run since.
  void wait_for_a_whole_pass() {
    const auto polls = source.polls();
    for (int i = 0; i < 5000 && source.polls() < polls + 2; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(source.polls(), polls + 2) << "the pump stopped polling";
  }
  void advance(std::chrono::milliseconds by) {
    clock.advance(by);
    wait_for_a_whole_pass();
  }
  void stop() {
    links.stop->store(true);
    if (pump.joinable()) pump.join();
  }
  void wait_drained() {
    for (int i = 0; i < 2000 && source.pending() != 0; ++i) std::this_thread::sleep_for(1ms);
    // One more pass so the last polled frame has been offered.
    const auto polls = source.polls();
    for (int i = 0; i < 2000 && source.polls() < polls + 2; ++i) std::this_thread::sleep_for(1ms);
  }
  std::vector<std::uint32_t> loss_reports() {
    std::vector<std::uint32_t> out;
    while (auto c = control_rx.try_recv()) out.push_back(std::get<LossReportCommand>(*c).ppm);
    return out;
  }

  TestClock clock;
  ScriptedSource source;
  FramePumpLinks links;
  Receiver<EncodedFrame> video_rx;
  Receiver<ControlCommand> control_rx;
  std::thread pump;
};

EncodedFrame frame(std::uint32_t index, std::uint32_t flags) {
  return EncodedFrame{{static_cast<std::uint8_t>(index)}, 1000 + index, index, flags};
}

TEST_F(PumpFixture, SkipsFlaggedFramesAndDropsNewFramesWhenTheQueueIsFull) {
  source.push(frame(0, 8));
  source.push(frame(1, 7));
  source.push(frame(2, 8 | 1));
  for (std::uint32_t i = 3; i < 3 + 16; ++i) source.push(frame(i, 0));  // 15 fit behind frame 1
  start();
  wait_drained();
  EXPECT_EQ(video_rx.size(), 16u);
  EXPECT_EQ(video_rx.try_recv()->frame_index, 1u);
  for (std::uint32_t i = 3; i < 3 + 15; ++i) EXPECT_EQ(video_rx.try_recv()->frame_index, i);
  EXPECT_FALSE(video_rx.try_recv().has_value());
}

TEST_F(PumpFixture, MirrorsFramesDroppedAndEndsOnASocketError) {
  source.counters().frames_dropped.store(5);
  source.push(frame(1, 0));
  source.push(fail(CoreError::io(IoError::os(104))));
  source.push(frame(2, 0));  // never polled
  start();
  pump.join();
  EXPECT_EQ(links.frames_dropped->load(), 5u);
  EXPECT_EQ(source.pending(), 1u);
  // The pump's sender still exists in the fixture; drop it as the pump's
  // owner would, and the queue reads as closed after the frame.
  links.video_tx = Sender<EncodedFrame>();
  EXPECT_EQ(video_rx.try_recv()->frame_index, 1u);
  EXPECT_EQ(video_rx.try_recv().error(), RecvError::Disconnected);
}

TEST_F(PumpFixture, ReportsLossAbout750msApartAndHoldsBackDuringASpeedTest) {
  start();
  wait_for_a_whole_pass();  // the window has started
  // Idle: LossReport(0) at 750 ms and 1500 ms, nothing in between.
  advance(749ms);
  EXPECT_TRUE(loss_reports().empty());
  advance(1ms);
  EXPECT_EQ(loss_reports(), (std::vector<std::uint32_t>{0}));
  advance(749ms);
  EXPECT_TRUE(loss_reports().empty());
  advance(1ms);
  EXPECT_EQ(loss_reports(), (std::vector<std::uint32_t>{0}));

  {
    std::lock_guard lock(links.speed_test->mutex);
    begin_speed_test(links.speed_test->state);
  }
  source.counters().datagrams_received.store(990);
  source.counters().bytes_received.store(99'000);
  source.counters().shards_recovered.store(10);
  advance(900ms);
  EXPECT_TRUE(loss_reports().empty());
  {
    std::lock_guard lock(links.speed_test->mutex);
    const SpeedTestState& st = links.speed_test->state;
    EXPECT_EQ(st.first_packets, std::optional<std::uint64_t>(990));
    EXPECT_EQ(st.latest_bytes, 99'000u);
    freeze_speed_test(links.speed_test->state, SpeedTestResult{});
  }
  // The first report after the result covers the whole time since the
  // previous one, including a frame evicted meanwhile.
  source.counters().frames_dropped.store(1);
  advance(50ms);
  EXPECT_EQ(loss_reports(), (std::vector<std::uint32_t>{60'000}));
}

// The idle wait is the source's (for a data session, a wait on its socket
// that a datagram ends at once), taken only after NoFrame and never longer
// than the bound, so an idle socket is still polled at least that often.
TEST_F(PumpFixture, WaitsOnTheSourceOnlyAfterNoFrame) {
  for (std::uint32_t i = 0; i < 5; ++i) source.push(frame(i, 0));
  start();
  wait_drained();
  for (std::uint32_t i = 5; i < 8; ++i) source.push(frame(i, 0));
  wait_drained();
  stop();
  const std::string events = source.events();
  ASSERT_NE(events.find('w'), std::string::npos);
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i] == 'w') {
      ASSERT_GT(i, 0u);
      EXPECT_EQ(events[i - 1], 'n') << events;
    } else if (events[i] == 'n' && i + 1 < events.size()) {
      EXPECT_EQ(events[i + 1], 'w') << events;
    }
  }
  EXPECT_EQ(std::count(events.begin(), events.end(), 'f'), 8);
  EXPECT_EQ(source.longest_wait(), kPumpIdleSleep);
}

TEST_F(PumpFixture, StopEndsThePumpWithinAPass) {
  start();
  wait_for_a_whole_pass();
  links.stop->store(true);
  // The pass under way when the flag was set may still poll once; no
  // further pass starts.
  const auto polls_at_stop = source.polls();
  pump.join();
  EXPECT_LE(source.polls(), polls_at_stop + 1);
}

}  // namespace
}  // namespace lumivar::core::client
