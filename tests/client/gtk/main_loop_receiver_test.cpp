#include <atomic>
#include <cstddef>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/gtk/main_loop_receiver.h"
#include "tests/testkit/gtk_main_loop.h"

namespace lumivar::client::gtk {
namespace {

using namespace std::chrono_literals;
using testkit::run_pending;
using testkit::run_until;

struct Collected {
  std::vector<int> items;
  bool ended = false;
};

Task collect(MainLoopReceiver<int> rx, Collected& out) {
  while (std::optional<int> item = co_await rx.next()) out.items.push_back(*item);
  out.ended = true;
}

// The main context's next timeout: -1 when nothing but file descriptors can
// wake it, that is when no source polls on a timer.
gint context_timeout() {
  GMainContext* context = g_main_context_default();
  gint priority = 0;
  g_main_context_acquire(context);
  g_main_context_prepare(context, &priority);
  GPollFD fds[32];
  gint timeout = 0;
  g_main_context_query(context, priority, &timeout, fds, 32);
  g_main_context_check(context, priority, fds, 0);
  g_main_context_release(context);
  return timeout;
}

TEST(MainLoopReceiver, PlainThreadWakesTheWaitingTaskWithoutPolling) {
  auto [tx, rx] = core::make_unbounded_queue<int>();
  Collected got;
  spawn(collect(MainLoopReceiver<int>(std::move(rx)), got));
  run_pending();
  ASSERT_TRUE(got.items.empty());
  EXPECT_EQ(context_timeout(), -1) << "a waiting receiver must not wake the loop on a timer";

  std::thread producer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);  // the loop is asleep in poll() by now
    tx.try_send(1);
    tx.try_send(2);
    std::this_thread::sleep_for(20ms);
    tx.try_send(3);
  });  // the last sender goes with the thread
  // Blocking iterations only: each returns because the eventfd woke poll().
  const bool all = run_until([&] { return got.ended; }, 10s);
  producer.join();
  ASSERT_TRUE(all);
  EXPECT_EQ(got.items, (std::vector<int>{1, 2, 3}));
}

TEST(MainLoopReceiver, NothingIsLostBetweenALookAndAWait) {
  // Many short bursts from several threads: items that land while the task
  // is between try_recv and suspending must still wake it.
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  auto [tx, rx] = core::make_unbounded_queue<int>();
  Collected got;
  spawn(collect(MainLoopReceiver<int>(std::move(rx)), got));
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([tx, t]() mutable {
      for (int i = 0; i < kEach; ++i) {
        tx.try_send(t * kEach + i);
        if (i % 97 == 0) std::this_thread::sleep_for(50us);
      }
    });
  }
  { auto drop = std::move(tx); }
  const bool all = run_until([&] { return got.ended; }, 30s);
  for (auto& p : producers) p.join();
  ASSERT_TRUE(all);
  ASSERT_EQ(got.items.size(), static_cast<std::size_t>(kThreads * kEach));
  // Each producer's items arrive in its own order.
  std::vector<int> next(kThreads, 0);
  for (const int v : got.items) {
    const int t = v / kEach;
    EXPECT_EQ(v % kEach, next[static_cast<std::size_t>(t)]++);
  }
}

TEST(MainLoopReceiver, EndsAtOnceWhenEverySenderIsAlreadyGone) {
  auto [tx, rx] = core::make_unbounded_queue<int>();
  tx.try_send(5);
  { auto drop = std::move(tx); }
  Collected got;
  spawn(collect(MainLoopReceiver<int>(std::move(rx)), got));
  ASSERT_TRUE(run_until([&] { return got.ended; }, 1s));
  EXPECT_EQ(got.items, std::vector<int>{5}) << "queued items are still handed out";
}

TEST(MainLoopReceiver, AFloodDoesNotStarveTheRestOfTheLoop) {
  // A queue that never runs empty while the task drains it: the loop's
  // lowest usual priority (default idle, below input and drawing) must
  // still get turns in between, not only after the flood.
  constexpr int kItems = 10'000;
  auto [tx, rx] = core::make_unbounded_queue<int>();
  for (int i = 0; i < kItems; ++i) tx.try_send(i);
  Collected got;
  spawn(collect(MainLoopReceiver<int>(std::move(rx)), got));
  struct Turns {
    const Collected* got;
    std::vector<std::size_t> seen_at;  // items taken when each idle turn came
  } turns{&got, {}};
  const guint idle = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer data) -> gboolean {
    auto* t = static_cast<Turns*>(data);
    t->seen_at.push_back(t->got->items.size());
    return G_SOURCE_CONTINUE;
  }, &turns, nullptr);
  const bool all = run_until([&] { return got.items.size() == kItems; }, 20s);
  g_source_remove(idle);
  ASSERT_TRUE(all);
  ASSERT_FALSE(turns.seen_at.empty());
  EXPECT_LE(turns.seen_at.front(), 64u);
  EXPECT_GE(turns.seen_at.size(), static_cast<std::size_t>(kItems / 64 - 1));
  EXPECT_FALSE(got.ended) << "a sender is still alive";
}

TEST(MainLoopReceiver, CancellingTheTaskClosesTheQueueWhileProducersPush) {
  // Under AddressSanitizer this shows that a producer calling the notify hook
  // while the receiver is destroyed touches nothing freed.
  for (int round = 0; round < 20; ++round) {
    auto [tx, rx] = core::make_unbounded_queue<int>();
    std::atomic<bool> disconnected{false};
    std::thread producer([tx = std::move(tx), &disconnected]() mutable {
      for (int i = 0; i < 1'000'000; ++i) {
        if (tx.try_send(i) == core::SendResult::Disconnected) {
          disconnected = true;
          return;
        }
      }
    });
    Collected got;
    TaskHandle task = spawn(collect(MainLoopReceiver<int>(std::move(rx)), got));
    run_until([&] { return !got.items.empty(); }, 5s);
    task.cancel();
    EXPECT_TRUE(task.finished());
    producer.join();
    EXPECT_TRUE(disconnected || got.ended);
    EXPECT_FALSE(got.ended) << "a cancelled task does not reach its end";
    run_pending();
  }
}

TEST(MainLoopReceiver, TwoReceiversInTwoTasksWakeIndependently) {
  auto [tx_a, rx_a] = core::make_unbounded_queue<int>();
  auto [tx_b, rx_b] = core::make_unbounded_queue<int>();
  Collected a, b;
  spawn(collect(MainLoopReceiver<int>(std::move(rx_a)), a));
  spawn(collect(MainLoopReceiver<int>(std::move(rx_b)), b));
  run_pending();
  tx_b.try_send(20);
  ASSERT_TRUE(run_until([&] { return b.items.size() == 1; }, 1s));
  EXPECT_TRUE(a.items.empty());
  tx_a.try_send(10);
  { auto drop = std::move(tx_a); }
  ASSERT_TRUE(run_until([&] { return a.ended; }, 1s));
  EXPECT_EQ(a.items, std::vector<int>{10});
  EXPECT_FALSE(b.ended);
}

}  // namespace
}  // namespace lumivar::client::gtk
