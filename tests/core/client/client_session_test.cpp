#include <atomic>
#include <chrono>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/client/session_task.h"

namespace lumivar::core::client {
namespace {

using namespace std::chrono_literals;

ConnectParams params() {
  ConnectParams p;
  p.host = "127.0.0.1";
  p.port = 9777;
  p.mode = Mode{1920, 1080, 60};
  return p;
}

// The connect paths that do not depend on what the session task does on
// the network: its report, its silence, its early end.
TEST(ClientSessionConnect, ReportedErrorIsReturnedAsItIs) {
  auto result = connect_with(params(), 5s, [](SessionRuntime&, ConnectParams, SessionPlumbing pl)
                                                              -> asio::awaitable<void> {
    pl.status_tx.try_send(std::unexpected(CoreError::invalid_arg("bad Welcome")));
    co_return;
  });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().debug(), "InvalidArg(\"bad Welcome\")");
}

TEST(ClientSessionConnect, ATaskThatEndsWithoutAReportIsATimeOut) {
  const auto t = std::chrono::steady_clock::now();
  auto result = connect_with(params(), 10s, [](SessionRuntime&, ConnectParams, SessionPlumbing)
                                                               -> asio::awaitable<void> { co_return; });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CoreError::timeout());
  EXPECT_LT(std::chrono::steady_clock::now() - t, 2s);
}

TEST(ClientSessionConnect, TimeOutSetsStopAndLeavesTheThreadToEnd) {
  auto seen_stop = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto result = connect_with(
      params(), 100ms, [seen_stop, ended](SessionRuntime&, ConnectParams, SessionPlumbing pl) -> asio::awaitable<void> {
        // A handshake that takes longer than connect waits, then notices
        // the stop flag, as the frame pump would.
        auto ex = co_await asio::this_coro::executor;
        while (!pl.stop->load()) {
          asio::steady_timer t(ex, 5ms);
          co_await t.async_wait(asio::use_awaitable);
        }
        seen_stop->store(true);
        // Connect has gone: the report is dropped, and the queues it held are closed.
        EXPECT_EQ(pl.status_tx.try_send(ConnectReady{}), SendResult::Disconnected);
        EXPECT_EQ(pl.video_tx.try_send(session::EncodedFrame{}), SendResult::Disconnected);
        ended->store(true);
      });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CoreError::timeout());
  for (int i = 0; i < 200 && !ended->load(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(seen_stop->load());
  EXPECT_TRUE(ended->load());
}

TEST(ClientSessionConnect, ReceiveFamilyAndDropAfterASuccessfulReport) {
  auto result = connect_with(params(), 5s, [](SessionRuntime& rt, ConnectParams, SessionPlumbing pl)
                                                              -> asio::awaitable<void> {
    ConnectReady ready;
    ready.host_fp[0] = 0xAB;
    ready.clock_offset_ns = -42;
    ready.mode = Mode{1280, 720, 30};
    ready.host_info.audio_channels = 6;
    pl.status_tx.try_send(ready);
    pl.audio_tx.try_send(AudioPacket{1, 2, {3}});
    pl.audio_tx = {};
    // Stands in for the pump: runs until stop.
    auto ex = co_await asio::this_coro::executor;
    while (!pl.stop->load()) {
      asio::steady_timer t(ex, 1ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    (void)rt;
  });
  ASSERT_TRUE(result.has_value()) << result.error().debug();
  auto& s = **result;
  EXPECT_EQ(s.host_fp[0], 0xAB);
  EXPECT_EQ(s.clock_offset_ns, -42);
  EXPECT_EQ(s.mode(), (Mode{1280, 720, 30}));
  EXPECT_EQ(s.host_info.audio_channels, 6);
  EXPECT_EQ(s.recv_audio(1s).value(), (AudioPacket{1, 2, {3}}));
  EXPECT_EQ(s.recv_audio(1s).error(), CoreError::closed());  // its only sender is gone
  EXPECT_EQ(s.recv_rumble(0ns).error(), CoreError::no_frame());
  const auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(s.recv_video(30ms).error(), CoreError::no_frame());
  EXPECT_GE(std::chrono::steady_clock::now() - t, 30ms);
  // Nothing reads the microphone queue here, but it is open.
  EXPECT_TRUE(s.send_mic(1, 2, {}).has_value());
  const auto before_drop = std::chrono::steady_clock::now();
  result->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before_drop, 1s);
}

}  // namespace
}  // namespace lumivar::core::client
