// Twenty whole sessions in one process leave no file descriptor or thread
// behind; under AddressSanitizer its leak check covers what FFmpeg
// allocated for them as well.

#include <thread>

#include <gtest/gtest.h>

#include "tests/integration/playback/playback_run.h"
#include "tests/testkit/log_capture.h"
#include "tests/testkit/process_resources.h"

namespace lumivar::test {
namespace {

using namespace std::chrono_literals;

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
  const testkit::ProcessResources before = testkit::process_resources();

  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    one_session(host);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(host.sessions_accepted(), 21u);
  // The data plane's hole-punch threads end up to 2 s after their session.
  const testkit::ProcessResources after = testkit::wait_for_resources_back(before, 6s);
  EXPECT_LE(after.fds, before.fds);
  EXPECT_LE(after.threads, before.threads);
}

}  // namespace
}  // namespace lumivar::test
