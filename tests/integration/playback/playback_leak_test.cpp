// Twenty whole sessions in one process leave no file descriptor or thread
// behind; under AddressSanitizer its leak check covers what FFmpeg
// allocated for them as well.

#include <dirent.h>

#include <thread>

#include <gtest/gtest.h>

#include "tests/integration/playback/playback_run.h"
#include "tests/testkit/log_capture.h"

namespace lumivar::test {
namespace {

using namespace std::chrono_literals;

std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// One session that decodes ten pictures and is then left by the window.
void one_session(testhost::TestHost& host) {
  PlaybackRun run(request_for(host, {640, 360, 60}));
  const auto first = run.wait_first(10s);
  ASSERT_TRUE(first && first->kind == Received::Kind::Connected);
  ASSERT_TRUE(replay(host, "360p", 10, 120).ok);
  for (int i = 0; i < 200 && run.pictures() < 10; ++i) std::this_thread::sleep_for(10ms);
  run.stop();
  ASSERT_TRUE(run.wait_done(10s));
  EXPECT_GE(run.pictures(), 1u);
}

TEST(PlaybackLeaks, TwentySessionsLeaveNoDescriptorsOrThreadsBehind) {
  testkit::LogCapture logs("warn");
  testhost::HostOptions options;
  options.welcome.mode = core::Mode{640, 360, 60};
  testhost::TestHost host(options);
  // A first session makes the process-wide state (FFmpeg's tables, the log route).
  one_session(host);
  std::this_thread::sleep_for(300ms);
  const std::size_t fds = count_entries("/proc/self/fd");
  const std::size_t threads = count_entries("/proc/self/task");

  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    one_session(host);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(host.sessions_accepted(), 21u);
  // The data plane's hole-punch threads end up to 2 s after their session.
  std::size_t now_fds = 0, now_threads = 0;
  for (int i = 0; i < 60; ++i) {
    now_fds = count_entries("/proc/self/fd");
    now_threads = count_entries("/proc/self/task");
    if (now_fds <= fds && now_threads <= threads) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(now_fds, fds);
  EXPECT_LE(now_threads, threads);
}

}  // namespace
}  // namespace lumivar::test
