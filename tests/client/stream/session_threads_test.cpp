// Ending the running session threads at shutdown: each is asked through its
// stop flag and waited for, and one that does not end in time is reported.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "client/stream/session_threads.h"

namespace lumivar::client::stream {
namespace {

using namespace std::chrono_literals;

TEST(SessionThreads, StoppingSetsEachStopFlagAndWaitsUntilTheBodiesAndWhatTheyHeldAreGone) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> weak_held = held;
  spawn_session_thread(
      [flag, held = std::move(held)] {
        while (!flag->load()) std::this_thread::sleep_for(4ms);
        std::this_thread::sleep_for(50ms);  // the releases after the loop
      },
      flag);
  EXPECT_TRUE(stop_session_threads(5s));
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(weak_held.expired()) << "the body's captures went before the thread counted as ended";
  EXPECT_TRUE(stop_session_threads(0ms)) << "none runs any more";
}

TEST(SessionThreads, AThreadThatDoesNotHeedItsStopFlagIsReportedPastTheBound) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  spawn_session_thread(
      [release] {
        while (!release->load()) std::this_thread::sleep_for(1ms);  // connecting, say
      },
      flag);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(stop_session_threads(100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(flag->load());
  release->store(true);
  EXPECT_TRUE(stop_session_threads(5s));
}

}  // namespace
}  // namespace lumivar::client::stream
