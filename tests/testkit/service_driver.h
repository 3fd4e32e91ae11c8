#pragma once
// Runs the real gamepad service for a test, and runs the test's SDL work
// (attaching and driving virtual pads) on the service's own thread through
// its per-turn hook: one step per turn, between the commands and the SDL
// events, so a step's effects are handled in the same turn.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "client/gamepad/gamepad_handle.h"
#include "client/gamepad/gamepad_service.h"

namespace lumivar::testkit {

class ServiceDriver {
 public:
  ServiceDriver();
  ~ServiceDriver();
  ServiceDriver(const ServiceDriver&) = delete;
  ServiceDriver& operator=(const ServiceDriver&) = delete;

  // The hook to start the service with.
  client::gamepad::TurnHook hook() const;

  // Runs `step` on the service thread in a turn of its own and waits for it;
  // false when the service did not run it in time (it ended, or never began).
  bool run(std::function<void()> step, std::chrono::milliseconds max = std::chrono::seconds(5));
  // Waits until one whole turn has passed after this call, so that every
  // step, command and feedback record before it has been handled.
  bool sync();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The service of one test, started with a driver's hook; stopping it drops
// the command sender and waits until the thread has shut SDL down.
class RunningService {
 public:
  RunningService();
  ~RunningService();
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;

  ServiceDriver& driver() { return driver_; }
  client::gamepad::GamepadHandle& handle() { return handle_; }
  client::gamepad::PadSlots& slots() { return *handle_.slots; }
  void send(client::gamepad::GamepadCmd command);

  // Leave-fullscreen signals received so far.
  std::size_t leave_fullscreen_signals();
  // False when the thread had not ended after 5 s.
  bool stop();

 private:
  ServiceDriver driver_;
  client::gamepad::GamepadHandle handle_;
  std::size_t signals_ = 0;
  bool stopped_ = false;
};

}  // namespace lumivar::testkit
