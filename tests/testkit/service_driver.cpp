/*
 * Passes closures from the test thread to the service thread through an unbounded queue that the
 * hook polls once per turn. The running service is built on such a hook, and its leave-fullscreen
 * channel serves both to count signals and, by disconnecting, to show that the thread has ended.
 */
#include "tests/testkit/service_driver.h"

#include <future>
#include <utility>

#include "core/support/queue.h"

namespace lumivar::testkit {

using namespace std::chrono_literals;

struct ServiceDriver::State {
  core::Sender<std::function<void()>> tx;
  core::Receiver<std::function<void()>> rx;
};

ServiceDriver::ServiceDriver() : state_(std::make_shared<State>()) {
  auto [tx, rx] = core::make_unbounded_queue<std::function<void()>>();
  state_->tx = std::move(tx);
  state_->rx = std::move(rx);
}

ServiceDriver::~ServiceDriver() = default;

client::gamepad::TurnHook ServiceDriver::hook() const {
  // The hook shares ownership of the queue, so it stays valid even if a copy outlives the driver.
  return [state = state_] {
    if (auto step = state->rx.try_recv()) (*step)();
  };
}

bool ServiceDriver::run(std::function<void()> step, std::chrono::milliseconds max) {
  // Shared with the queued closure: after a time-out the step stays queued and may still run, so
  // whatever it captures must live that long.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  state_->tx.try_send([step = std::move(step), done] {
    step();
    done->set_value();
  });
  return future.wait_for(max) == std::future_status::ready;
}

bool ServiceDriver::sync() {
  // The first empty step may run in the turn that is under way; the second
  // runs only after that turn's events and feedback are done.
  return run([] {}) && run([] {});
}

// The driver is declared before the handle, so it exists when its hook is taken here.
RunningService::RunningService() : handle_(client::gamepad::start_gamepad_service(driver_.hook(), {})) {}

RunningService::~RunningService() { stop(); }

void RunningService::send(client::gamepad::GamepadCmd command) { handle_.cmd_tx.try_send(std::move(command)); }

std::size_t RunningService::leave_fullscreen_signals() {
  while (handle_.leave_fullscreen_rx.try_recv()) ++signals_;
  return signals_;
}

bool RunningService::stop() {
  if (stopped_) return true;
  stopped_ = true;
  handle_.cmd_tx = {};
  // The thread lets its leave-fullscreen sender go last, after SDL_Quit.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto signal = handle_.leave_fullscreen_rx.recv_for(deadline - std::chrono::steady_clock::now());
    if (signal) {
      ++signals_;
    } else if (signal.error() == core::RecvError::Disconnected) {
      return true;
    }
  }
  return false;
}

}  // namespace lumivar::testkit
