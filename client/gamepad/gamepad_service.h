#pragma once
// The game-controller service's thread and loop, below the window's handle.
// Only the service's own files and its tests include this.

#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "client/app_error.h"
#include "client/gamepad/gamepad_handle.h"
#include "client/gamepad/gamepad_types.h"
#include "core/support/queue.h"

namespace lumivar::client::gamepad {

inline constexpr std::string_view kLog = "lumivar_client::gamepad";

// The service thread's ends of what it shares with the window.
struct ServiceEnds {
  core::Receiver<GamepadCmd> commands;
  std::shared_ptr<PadSlots> slots;
  core::Sender<LeaveFullscreen> leave_fullscreen;
};

// Runs on the service thread once per turn, after the commands and before
// the SDL events. SDL may be touched only there, so this is how tests
// attach and drive SDL's virtual pads; the product passes none.
using TurnHook = std::function<void()>;

// Creates the thread; the product's is std::thread. Throws std::system_error
// when it cannot.
using ThreadStarter = std::function<std::thread(std::move_only_function<void()>)>;

// The loop, until every command sender is gone; an error when SDL cannot be
// initialised (or belongs to another service already).
AppResult<void> run_gamepad_service(ServiceEnds& ends, const TurnHook& turn_hook);

// The thread's body: the loop, and its error logged. The leave-fullscreen
// sender is the last thing the thread lets go of, after SDL is shut down.
void gamepad_thread_main(ServiceEnds ends, const TurnHook& turn_hook);

GamepadHandle start_gamepad_service(TurnHook turn_hook, const ThreadStarter& start_thread);

}  // namespace lumivar::client::gamepad
