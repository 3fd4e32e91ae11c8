/*
 * Connects the window to the service thread and starts that thread. Two unbounded queues carry
 * commands in and leave-fullscreen signals back, and one shared slot block carries the published
 * pads. The handle keeps the window's ends; the opposite ends move into the body of a detached
 * thread, which nobody joins.
 */
#include "client/gamepad/gamepad_handle.h"

#include <system_error>
#include <utility>

#include "client/gamepad/gamepad_service.h"
#include "core/support/thread_name.h"
#include "core/support/log.h"

namespace lumivar::client::gamepad {

GamepadHandle start_gamepad_service() { return start_gamepad_service(TurnHook{}, ThreadStarter{}); }

GamepadHandle start_gamepad_service(TurnHook turn_hook, const ThreadStarter& start_thread) {
  auto [cmd_tx, cmd_rx] = core::make_unbounded_queue<GamepadCmd>();
  auto [leave_tx, leave_rx] = core::make_unbounded_queue<LeaveFullscreen>();
  auto slots = std::make_shared<PadSlots>();
  // `slots` is copied here and moved into `body` below; in the other order the handle would get a
  // null pointer.
  GamepadHandle handle{std::move(cmd_tx), slots, std::move(leave_rx)};

  std::move_only_function<void()> body = [ends = ServiceEnds{std::move(cmd_rx), std::move(slots), std::move(leave_tx)},
                                          hook = std::move(turn_hook)]() mutable {
    core::name_this_thread("lumivar-gamepad");
    gamepad_thread_main(std::move(ends), hook);
  };
  try {
    std::thread thread = start_thread ? start_thread(std::move(body)) : std::thread(std::move(body));
    thread.detach();  // it ends by itself once the handle's senders are gone
  } catch (const std::system_error& e) {
    // The thread's ends go with `body`, so commands sent now find no receiver.
    log::warn(kLog, "gamepad service failed to start", log::field("error", AppError::os(e.code().value()).message()));
  }
  return handle;
}

}  // namespace lumivar::client::gamepad
