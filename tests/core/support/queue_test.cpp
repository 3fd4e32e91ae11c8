#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/support/queue.h"

namespace lumivar::core {
namespace {

using namespace std::chrono_literals;

TEST(Queue, BoundedDropsWhenFullAndKeepsOrder) {
  auto [tx, rx] = make_bounded_queue<int>(2);
  EXPECT_EQ(tx.try_send(1), SendResult::Sent);
  EXPECT_EQ(tx.try_send(2), SendResult::Sent);
  EXPECT_EQ(tx.try_send(3), SendResult::Full);
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Timeout);
}

TEST(Queue, ForceSendDisplacesOldest) {
  auto [tx, rx] = make_bounded_queue<int>(2);
  EXPECT_FALSE(tx.force_send(1).has_value());
  EXPECT_FALSE(tx.force_send(2).has_value());
  EXPECT_EQ(tx.force_send(3), std::optional<int>(1));
  EXPECT_EQ(rx.try_recv().value(), 2);
  EXPECT_EQ(rx.try_recv().value(), 3);
}

TEST(Queue, DisconnectedOnlyWhenEmptyAndSendersGone) {
  auto [tx, rx] = make_unbounded_queue<int>();
  auto tx2 = tx;
  tx.try_send(7);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().value(), 7);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Timeout);  // tx2 still lives
  tx2.try_send(8);
  { auto gone = std::move(tx2); }
  EXPECT_EQ(rx.recv_for(1s).value(), 8);  // queued items outlive their senders
  EXPECT_EQ(rx.recv_for(1s).error(), RecvError::Disconnected);
}

TEST(Queue, SendToGoneReceiverIsDropped) {
  auto [tx, rx] = make_bounded_queue<int>(4);
  rx.close();
  EXPECT_EQ(tx.try_send(1), SendResult::Disconnected);
  EXPECT_FALSE(tx.receiver_alive());
}

TEST(Queue, DeadlineRules) {
  auto [tx, rx] = make_bounded_queue<int>(4);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(0ms).error(), RecvError::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);

  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(30ms).error(), RecvError::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t1, 30ms);

  // A time-out past the end of the clock waits without limit, until an item comes.
  std::thread later([&tx] {
    std::this_thread::sleep_for(50ms);
    tx.try_send(5);
  });
  EXPECT_EQ(rx.recv_for(std::chrono::hours::max()).value(), 5);
  later.join();
}

TEST(Queue, WakesAWaitingReceiverWhenLastSenderGoes) {
  auto [tx, rx] = make_bounded_queue<int>(1);
  std::thread drop([t = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(t);
  });
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
  drop.join();
}

TEST(Queue, NotifyHookRunsPerItemAndOnLastSender) {
  auto [tx, rx] = make_unbounded_queue<int>();
  std::atomic<int> calls = 0;
  rx.set_notify([&] { ++calls; });
  tx.try_send(1);
  tx.try_send(2);
  EXPECT_EQ(calls, 2);
  { auto gone = std::move(tx); }
  EXPECT_EQ(calls, 3);
}

TEST(Queue, ManyProducersLoseNothingAccepted) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 20000;
  auto [tx, rx] = make_bounded_queue<int>(64);
  std::atomic<int> accepted = 0;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&accepted, t = tx, p]() mutable {
      for (int i = 0; i < kPerProducer; ++i) {
        if (t.try_send(p * kPerProducer + i) == SendResult::Sent) ++accepted;
      }
    });
  }
  { auto gone = std::move(tx); }
  std::set<int> seen;
  std::vector<int> last(kProducers, -1);
  while (true) {
    auto item = rx.recv_for(5s);
    if (!item) {
      EXPECT_EQ(item.error(), RecvError::Disconnected);
      break;
    }
    const int p = *item / kPerProducer;
    EXPECT_GT(*item, last[static_cast<std::size_t>(p)]) << "order within one producer";
    last[static_cast<std::size_t>(p)] = *item;
    EXPECT_TRUE(seen.insert(*item).second) << "duplicate";
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(static_cast<int>(seen.size()), accepted.load());
  EXPECT_GT(accepted.load(), 0);
}

}  // namespace
}  // namespace lumivar::core
