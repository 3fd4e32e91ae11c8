#pragma once
// The window's side of the game-controller service: the sending end of its
// commands, the slots it publishes the pads in, and the receiving end of
// its leave-fullscreen signals (await it through the queue's notify hook).

#include "client/gamepad/gamepad_types.h"
#include "core/support/queue.h"

namespace lumivar::client::gamepad {

struct GamepadHandle {
  core::Sender<GamepadCmd> cmd_tx;
  std::shared_ptr<PadSlots> slots;
  core::Receiver<LeaveFullscreen> leave_fullscreen_rx;
};

// Creates the slots and channels and starts the detached "lumivar-gamepad"
// thread. When the thread cannot be created the failure is logged and the
// handle's commands go nowhere; the window runs without pads. The service
// ends, closing its pads and shutting SDL down, once `cmd_tx` and every copy
// of it are gone.
GamepadHandle start_gamepad_service();

}  // namespace lumivar::client::gamepad
