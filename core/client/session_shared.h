#pragma once
// State that one session's handle, tasks and frame pump share.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/client/speed_test.h"
#include "core/support/mode.h"

namespace lumivar::core::client {

using SharedStop = std::shared_ptr<std::atomic<bool>>;
using SharedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// One lock for the whole accumulator: the frame pump, the control task and
// the speed-test operations each hold it only for a few reads and writes.
struct SharedSpeedTest {
  std::mutex mutex;
  SpeedTestState state;
};

struct SharedMode {
  explicit SharedMode(Mode m) : mode(m) {}
  Mode get() {
    std::lock_guard lock(mutex);
    return mode;
  }
  void set(Mode m) {
    std::lock_guard lock(mutex);
    mode = m;
  }
  std::mutex mutex;
  Mode mode;
};

}  // namespace lumivar::core::client
