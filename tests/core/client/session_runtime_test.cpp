/*
 * Real runtimes are built here and watched from outside, through thread counts, thread names and
 * flags set when coroutine frames die. Tasks get in through spawn, which does not wait, or
 * block_on, which returns once its coroutine has ended. Queue tests feed a task from plain threads
 * and check the two ways its loop can end: the senders go away, or the runtime is shut down. Tasks
 * write to locals of the test through pointers, so each test has to see its tasks finished before
 * those locals go.
 */
#include <dirent.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <asio/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/client/async_queue.h"
#include "core/client/session_runtime.h"

namespace lumivar::core::client {
namespace {

using namespace std::chrono_literals;

// Linux lists one directory per thread of the process here, so the entries are the live threads.
// If the directory can't be opened the count is 0.
std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* e = readdir(dir)) {
      // Skips "." and ".."; thread entries are numbers.
      if (e->d_name[0] != '.') ++n;
    }
    closedir(dir);
  }
  return n;
}

std::string this_thread_name() {
  // Zero-filled, so a failed call leaves an empty name and not stray bytes.
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof(buf));
  return buf;
}

// Sets a flag when the coroutine frame that owns it is destroyed.
struct DropFlag {
  // Must outlive the frame, since the destructor writes through it.
  std::atomic<bool>* flag;
  ~DropFlag() { flag->store(true); }
};

// The mutex guards both sets. The counter is atomic because wait_until polls it without the lock;
// it goes up after the inserts, so once it reads 6 the test may read the sets unlocked.
struct Seen {
  std::mutex m;
  std::set<std::thread::id> ids;
  std::set<std::string> names;
  std::atomic<int> finished{0};
};

// Coroutines take what they use as parameters: a lambda's captures would die
// with the lambda object before the frame runs.
asio::awaitable<void> note_thread(Seen* seen) {
  {
    std::lock_guard lock(seen->m);
    seen->ids.insert(std::this_thread::get_id());
    seen->names.insert(this_thread_name());
  }
  // A timer would give the thread back, and one worker could then run all six tasks. Blocking it
  // leaves the others to the second worker.
  std::this_thread::sleep_for(20ms);  // holds the worker
  ++seen->finished;
  co_return;
}

// Polls with a timer, so the thread is free between checks. The counter must outlive the wait.
asio::awaitable<void> wait_until(std::atomic<int>* counter, int target) {
  auto ex = co_await asio::this_coro::executor;
  while (counter->load() < target) {
    asio::steady_timer t(ex, 1ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

TEST(SessionRuntime, RunsTasksOnExactlyTwoNamedWorkersAndJoinsThem) {
  // Taken before the build, because the later checks compare exact counts.
  const std::size_t before = thread_count();
  {
    auto runtime = SessionRuntime::build();
    ASSERT_TRUE(runtime.has_value());
    // Two workers and one blocking-pool thread.
    EXPECT_EQ(thread_count(), before + 3);

    Seen seen;
    for (int i = 0; i < 6; ++i) (*runtime)->spawn(note_thread(&seen), "note");
    // Also a lifetime rule: seen is declared after the runtime and so destroyed before it, when no
    // task may still use it.
    EXPECT_TRUE((*runtime)->block_on(wait_until(&seen.finished, 6)));
    EXPECT_EQ(seen.ids.size(), 2u);
    EXPECT_EQ(seen.names, std::set<std::string>{"lumivar-worker"});
  }
  // A joined thread can linger in /proc for a moment after its exit.
  for (int i = 0; i < 100 && thread_count() != before; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(thread_count(), before);
}

asio::awaitable<void> name_from_pool(SessionRuntime* runtime, std::string* name) {
  // The inner coroutine runs on the blocking executor while this one is suspended, which keeps the
  // string behind the pointer alive until the name is written.
  co_await asio::co_spawn(
      runtime->blocking_executor(),
      [](std::string* out) -> asio::awaitable<void> {
        *out = this_thread_name();
        co_return;
      }(name),
      asio::use_awaitable);
}

TEST(SessionRuntime, BlockingWorkRunsOffTheWorkers) {
  auto runtime = SessionRuntime::build();
  ASSERT_TRUE(runtime.has_value());
  std::string pool_thread;
  EXPECT_TRUE((*runtime)->block_on(name_from_pool(runtime->get(), &pool_thread)));
  EXPECT_EQ(pool_thread, "lumivar-pool");
}

asio::awaitable<void> wait_forever(std::atomic<bool>* dropped) {
  // Declared first, so it is destroyed last, after the timer.
  DropFlag guard{dropped};
  asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
  // as_tuple returns the error as a value, so a cancelled wait does not throw.
  co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> sum_queue(Receiver<int> rx, std::atomic<int>* sum, std::atomic<bool>* dropped) {
  DropFlag guard{dropped};
  AsyncReceiver<int> inbox(co_await asio::this_coro::executor, std::move(rx));
  while (auto item = co_await inbox.next()) *sum += *item;
}

TEST(SessionRuntime, ShutdownCancelsPendingTasksAndClosesTheirQueues) {
  auto runtime = SessionRuntime::build();
  ASSERT_TRUE(runtime.has_value());
  auto [tx, rx] = make_unbounded_queue<int>();
  std::atomic<bool> timer_task_dropped{false};
  std::atomic<bool> queue_task_dropped{false};
  std::atomic<int> received{0};

  (*runtime)->spawn(wait_forever(&timer_task_dropped), "timer");
  (*runtime)->spawn(sum_queue(std::move(rx), &received, &queue_task_dropped), "queue");

  // Items pushed from another thread wake the task.
  std::thread producer([tx]() mutable {
    // The numbers add up to 100 * 101 / 2 = 5050, so a lost or doubled item shows in the sum. This
    // thread sends through its own copy of tx.
    for (int i = 1; i <= 100; ++i) tx.try_send(i);
  });
  producer.join();
  // Gives the task up to about two seconds to catch up.
  for (int i = 0; i < 400 && received.load() != 5050; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(received.load(), 5050);
  EXPECT_EQ((*runtime)->pending_tasks(), 2u);
  EXPECT_FALSE(queue_task_dropped.load());

  // The sender still exists, so only the shutdown ends the queue task.
  const auto start = std::chrono::steady_clock::now();
  (*runtime)->shutdown();
  // The timer has 24 hours to run, so a shutdown that waited for it would miss this bound by far.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_TRUE(timer_task_dropped.load());
  EXPECT_TRUE(queue_task_dropped.load());
  // The receiver lived in the queue task's frame and went with it.
  EXPECT_EQ(tx.try_send(1), SendResult::Disconnected);
}

asio::awaitable<void> sum_into(Receiver<int> rx, int* sum) {
  AsyncReceiver<int> inbox(co_await asio::this_coro::executor, std::move(rx));
  *sum = 0;
  while (auto item = co_await inbox.next()) *sum += *item;
}

TEST(SessionRuntime, QueueTaskEndsWhenEverySenderIsGone) {
  auto runtime = SessionRuntime::build();
  ASSERT_TRUE(runtime.has_value());
  auto [tx, rx] = make_unbounded_queue<int>();
  tx.try_send(4);
  tx.try_send(5);
  // sum_into sets this to 0 first, so -1 would mean that it never ran.
  int sum = -1;
  std::thread closer([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    // tx was moved into this thread, so replacing it with an empty Sender drops the last one. The
    // sleep before it makes it likely that the task is already waiting on an empty queue.
    tx = Sender<int>();
  });
  EXPECT_TRUE((*runtime)->block_on(sum_into(std::move(rx), &sum)));
  closer.join();
  // Items queued before the senders went are still delivered.
  EXPECT_EQ(sum, 9);
}

asio::awaitable<void> drain(Receiver<int> rx) {
  AsyncReceiver<int> inbox(co_await asio::this_coro::executor, std::move(rx));
  while (co_await inbox.next()) {
  }
}

TEST(SessionRuntime, ProducersRacingTheShutdownAreSafe) {
  // Repeated because each round hits the race at a different moment.
  for (int round = 0; round < 20; ++round) {
    auto runtime = SessionRuntime::build();
    ASSERT_TRUE(runtime.has_value());
    auto [tx, rx] = make_unbounded_queue<int>();
    (*runtime)->spawn(drain(std::move(rx)), "queue");
    std::atomic<bool> go{true};
    std::thread producer([&go, tx]() mutable {
      while (go.load()) {
        if (tx.try_send(1) == SendResult::Disconnected) break;
      }
    });
    std::this_thread::sleep_for(1ms);
    // The runtime is destroyed while the producer is still sending. Clearing go only afterwards
    // keeps the two overlapping; the flag then stops a producer that has not seen Disconnected.
    runtime->reset();
    go = false;
    producer.join();
  }
}

}  // namespace
}  // namespace lumivar::core::client
