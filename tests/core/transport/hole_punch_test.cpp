#include "core/transport/hole_punch.h"

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/transport/udp_transport.h"
#include "tests/core/transport/loopback.h"

namespace lumivar::core::transport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::vector<std::uint8_t> kPunch = {'L', 'V', 'p', 'u', 'n', 'c', 'h', '1'};

// The hole-punch thread's end of a data socket and the peer that listens.
struct PunchRig {
  testing::PeerSocket peer;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  int fd = -1;

  explicit PunchRig(std::string peer_text = "") {
    auto r = connect_data_socket("127.0.0.1:0", peer_text.empty() ? peer.address() : peer_text);
    EXPECT_TRUE(r.has_value());
    fd = r.value_or(-1);
  }
  ~PunchRig() {
    if (fd >= 0) ::close(fd);
  }
  // The thread has ended once it let go of the flag.
  bool wait_released(std::chrono::milliseconds wait) const {
    const auto end = Clock::now() + wait;
    while (stop.use_count() > 1) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

bool thread_named(const std::string& name) {
  DIR* d = ::opendir("/proc/self/task");
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string n;
    if (std::getline(comm, n) && n == name) found = true;
  }
  ::closedir(d);
  return found;
}

TEST(HolePunch, ScheduleThenStopDuringTheLongSleep) {
  PunchRig rig;
  const int dup = duplicate_descriptor(rig.fd).value_or(-1);
  spawn_hole_punch(dup, rig.stop);

  std::vector<Clock::time_point> arrivals;
  const auto first_deadline = Clock::now() + 1s;
  while (arrivals.empty() && Clock::now() < first_deadline) {
    if (auto d = rig.peer.recv(100ms)) {
      EXPECT_EQ(*d, kPunch);
      arrivals.push_back(Clock::now());
    }
  }
  ASSERT_EQ(arrivals.size(), 1u) << "no punch datagram";
  // As much of "lumivar-data-punch" as a thread name holds.
  EXPECT_TRUE(thread_named("lumivar-data-pu"));
  const auto t0 = arrivals[0];
  while (Clock::now() < t0 + 3500ms) {
    if (auto d = rig.peer.recv(20ms)) {
      EXPECT_EQ(*d, kPunch);
      arrivals.push_back(Clock::now());
    }
  }
  // 15 sends 200 ms apart, the 16th 200 ms after the 15th, then 2 s gaps.
  // Arrivals are seen with some jitter, so single gaps get a wide margin and
  // the whole run a narrow one.
  ASSERT_EQ(arrivals.size(), 16u);
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(arrivals[i] - arrivals[i - 1]);
    EXPECT_GE(gap, 150ms) << i;
    EXPECT_LE(gap, 350ms) << i;
  }
  const auto run = std::chrono::duration_cast<std::chrono::milliseconds>(arrivals.back() - arrivals.front());
  EXPECT_GE(run, 2980ms);
  EXPECT_LE(run, 3400ms);

  // Stopped during the 2 s sleep: the thread ends when it wakes, without
  // sending again.
  rig.stop->store(true);
  const auto stopped = Clock::now();
  ASSERT_TRUE(rig.wait_released(3000ms));
  const auto ended = Clock::now();
  EXPECT_FALSE(rig.peer.recv(100ms).has_value());
  EXPECT_GE(ended - arrivals.back(), 1900ms);
  EXPECT_LE(ended - stopped, 3000ms);
  EXPECT_EQ(::fcntl(dup, F_GETFD), -1) << "duplicate still open";
  // The session's own descriptor is untouched.
  EXPECT_NE(::fcntl(rig.fd, F_GETFD), -1);
}

TEST(HolePunch, StopBeforeStartSendsNothing) {
  PunchRig rig;
  rig.stop->store(true);
  const int dup = duplicate_descriptor(rig.fd).value_or(-1);
  spawn_hole_punch(dup, rig.stop);
  ASSERT_TRUE(rig.wait_released(1000ms));
  EXPECT_FALSE(rig.peer.recv(300ms).has_value());
  EXPECT_EQ(::fcntl(dup, F_GETFD), -1);
}

TEST(HolePunch, SendFailureEndsTheThread) {
  std::uint16_t dead_port;
  {
    testing::PeerSocket gone;
    dead_port = gone.port();
  }
  PunchRig rig("127.0.0.1:" + std::to_string(dead_port));
  const int dup = duplicate_descriptor(rig.fd).value_or(-1);
  // The first send draws an ICMP refusal; the second reports it.
  spawn_hole_punch(dup, rig.stop);
  ASSERT_TRUE(rig.wait_released(1500ms));
  EXPECT_FALSE(rig.stop->load());
  EXPECT_EQ(::fcntl(dup, F_GETFD), -1);
}

TEST(HolePunch, RunsOnTheCallersThreadToo) {
  // punch_loop itself, with the flag set from another thread mid-way.
  PunchRig rig;
  const int dup = duplicate_descriptor(rig.fd).value_or(-1);
  const auto start = Clock::now();
  Clock::time_point stopped_at;
  std::thread stopper([&] {
    std::this_thread::sleep_for(500ms);
    stopped_at = Clock::now();
    rig.stop->store(true);
  });
  punch_loop(dup, rig.stop);
  const auto ended = Clock::now();
  stopper.join();
  int count = 0;
  while (rig.peer.recv(50ms)) ++count;
  // Sends at 0, 200 and 400 ms; the flag is seen when the sleep after the
  // last of them ends, at 600 ms (later only if the flag came late).
  const int before_stop = 1 + static_cast<int>((stopped_at - start) / 200ms);
  EXPECT_EQ(count, before_stop);
  EXPECT_GE(ended - start, 590ms);
  EXPECT_LE(ended - stopped_at, 300ms);
  EXPECT_EQ(rig.stop.use_count(), 1);
  EXPECT_EQ(::fcntl(dup, F_GETFD), -1);
}

}  // namespace
}  // namespace lumivar::core::transport
