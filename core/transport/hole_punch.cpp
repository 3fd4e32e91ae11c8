#include "core/transport/hole_punch.h"

#include <cerrno>
#include <ctime>
#include <system_error>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "core/support/thread_name.h"

namespace lumivar::core::transport {
namespace {

// A relative sleep on the monotonic clock that carries on with the time left
// when a signal cuts it short.
void sleep_monotonic(std::chrono::nanoseconds d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  timespec req{static_cast<time_t>(secs.count()), static_cast<long>((d - secs).count())};
  timespec rem{};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem) == EINTR) req = rem;
}

}  // namespace

void punch_loop(int fd, StopFlag stop) {
  unsigned sent = 0;
  while (!stop->load(std::memory_order_relaxed)) {
    // Every failure ends hole punching, a refusal reported by an earlier
    // ICMP message included; the session itself goes on without it.
    if (::send(fd, kPunchDatagram, sizeof kPunchDatagram, MSG_NOSIGNAL) < 0) break;
    sleep_monotonic(sent < kFastPunches ? kFastPunchInterval : kSlowPunchInterval);
    if (sent != ~0u) ++sent;
  }
  ::close(fd);
  stop.reset();
}

void spawn_hole_punch(int fd, StopFlag stop) {
  try {
    std::thread t([fd, stop]() mutable {
      name_this_thread(kPunchThreadName);
      punch_loop(fd, std::move(stop));
    });
    t.detach();
  } catch (const std::system_error&) {
    ::close(fd);
  }
}

}  // namespace lumivar::core::transport
