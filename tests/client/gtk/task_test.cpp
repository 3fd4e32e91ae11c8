/*
 * Runs coroutine tasks on the GTK main loop and checks when they start, wait, end and are
 * cancelled. A task makes progress just while the test turns the loop with run_pending or
 * run_until, so the state between those calls is stable and can be checked. Logs filled by the
 * coroutine body and by Mark destructors show the order in which things ended.
 */
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/gtk/task.h"
#include "tests/testkit/gtk_main_loop.h"

namespace lumivar::client::gtk {
namespace {

using namespace std::chrono_literals;
using testkit::run_pending;
using testkit::run_until;

// Appends to a log when destroyed: shows where a task's locals end.
struct Mark {
  std::vector<std::string>* log;
  std::string name;
  ~Mark() { log->push_back("~" + name); }
};

// The log is held by reference in the coroutine, so the caller's vector must outlive the task.
Task steps(std::vector<std::string>& log) {
  Mark outer{&log, "outer"};
  log.push_back("start");
  co_await sleep_for(1ms);
  Mark inner{&log, "inner"};
  log.push_back("slept");
  co_await sleep_for(24h);
  log.push_back("never");
}

TEST(Task, StartsFromTheLoopAndEndsItsLocalsWhenCancelled) {
  std::vector<std::string> log;
  TaskHandle h = spawn(steps(log));
  EXPECT_TRUE(log.empty()) << "spawn must not run the task inline";
  EXPECT_FALSE(h.finished());
  ASSERT_TRUE(run_until([&] { return log.size() == 2; }));
  EXPECT_EQ(log, (std::vector<std::string>{"start", "slept"}));
  h.cancel();
  EXPECT_TRUE(h.finished());
  EXPECT_EQ(log, (std::vector<std::string>{"start", "slept", "~inner", "~outer"}));
  h.cancel();  // again: nothing
  run_pending();
  EXPECT_EQ(log.size(), 4u) << "the day-long timer went with the task";
}

TEST(Task, CancelBeforeStartAndUnspawnedTasksNeverRun) {
  std::vector<std::string> log;
  TaskHandle h = spawn(steps(log));
  h.cancel();
  EXPECT_TRUE(h.finished());
  { Task unspawned = steps(log); }
  run_pending();
  // Not even "~outer" is logged, because the body was never entered and no local was built.
  EXPECT_TRUE(log.empty());
}

TEST(Task, DroppedHandleLeavesTheTaskRunningToItsEnd) {
  bool done = false;
  // The flag is a parameter and not a capture: the lambda object dies with this statement, while
  // parameters live on in the coroutine frame.
  spawn([](bool& flag) -> Task {
    co_await sleep_for(2ms);
    co_await yield_now();
    flag = true;
  }(done));
  EXPECT_TRUE(run_until([&] { return done; }));
}

TEST(Task, SleepWaitsAtLeastItsDelay) {
  std::chrono::steady_clock::duration slept{};
  bool done = false;
  spawn([](auto& out, bool& flag) -> Task {
    const auto start = std::chrono::steady_clock::now();
    co_await sleep_for(30ms);
    out = std::chrono::steady_clock::now() - start;
    flag = true;
  }(slept, done));
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_GE(slept, 30ms);
}

TEST(Task, CancelFromInsideTakesEffectAtTheNextWait) {
  std::vector<std::string> log;
  TaskHandle self;  // filled in before the task first runs
  TaskHandle h = spawn([](std::vector<std::string>& out, TaskHandle& me) -> Task {
    Mark local{&out, "local"};
    // Cancelling does not unwind the running body. The next line still logs, then the co_await
    // ends the task and destroys local, so "resumed" is not reached.
    me.cancel();
    out.push_back("still running");
    co_await sleep_for(1ms);
    out.push_back("resumed");
  }(log, self));
  // This is early enough because spawn does not run the body inline. An inline start would have
  // called cancel on a still empty handle.
  self = h;
  run_pending();
  ASSERT_TRUE(run_until([&] { return h.finished(); }, 1s));
  EXPECT_EQ(log, (std::vector<std::string>{"still running", "~local"}));
}

}  // namespace
}  // namespace lumivar::client::gtk
