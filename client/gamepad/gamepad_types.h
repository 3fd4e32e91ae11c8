#pragma once
// What the window and the game-controller service share: the commands the
// window sends, the pads the service publishes, and the three slots they are
// published in. The service thread is the only writer of the slots; each slot
// has its own lock and nobody holds two at once.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace lumivar::core::client {
class ClientSession;
}

namespace lumivar::client::gamepad {

// One open pad as the window sees it.
struct PadInfo {
  std::string name;       // "Controller" when SDL has no name for it
  std::uint32_t id = 0;   // SDL joystick instance id
  std::uint8_t kind = 1;  // GamepadBackend numbering: 1 xbox360, 2 dualsense, 3 xboxone, 4 dualshock4
  friend bool operator==(const PadInfo&, const PadInfo&) = default;
};

struct AttachCmd {
  std::shared_ptr<core::client::ClientSession> session;
};
struct DetachCmd {};
struct SelectPadCmd {
  std::optional<std::uint32_t> pad_id;  // none = automatic
};
using GamepadCmd = std::variant<AttachCmd, DetachCmd, SelectPadCmd>;

// One signal per escape chord.
struct LeaveFullscreen {};

// A value behind its own lock; copies in and out so no lock outlives a call.
template <typename T>
class Locked {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

struct PadSlots {
  Locked<std::vector<PadInfo>> pads;                // newest first
  Locked<std::optional<PadInfo>> active_pad;
  Locked<std::optional<std::uint32_t>> selected_pad;
};

}  // namespace lumivar::client::gamepad
