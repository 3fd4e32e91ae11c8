#pragma once
// The state the service thread owns and what it does with each command, SDL
// event and feedback record. Only the service's own files include this.

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "client/gamepad/gamepad_types.h"
#include "client/gamepad/pad_mapping.h"
#include "core/client/datagram_formats.h"
#include "core/support/queue.h"

struct SDL_Gamepad;
union SDL_Event;

namespace lumivar::client::gamepad {

class PadService {
 public:
  PadService(std::shared_ptr<PadSlots> slots, core::Sender<LeaveFullscreen> leave_fullscreen);
  // Closes every pad, then lets the session and the leave-fullscreen sender go.
  ~PadService();
  PadService(const PadService&) = delete;
  PadService& operator=(const PadService&) = delete;

  bool attached() const { return attached_session_ != nullptr; }

  void handle_command(GamepadCmd command);
  void handle_event(const SDL_Event& event);
  // The host's rumble and light / trigger feedback queued for the attached
  // session, rendered on the active pad; nothing waits.
  void render_feedback();

 private:
  struct CloseGamepad {
    void operator()(SDL_Gamepad* pad) const;
  };
  using GamepadPtr = std::unique_ptr<SDL_Gamepad, CloseGamepad>;

  // Marks an axis whose value has not been sent to the session yet.
  static constexpr std::int32_t kUnsent = std::numeric_limits<std::int32_t>::min();

  // The preferred pad if open, else the newest open one.
  std::optional<std::uint32_t> active_pad() const;
  SDL_Gamepad* open_pad(std::uint32_t id) const;
  std::optional<PadInfo> pad_info(std::uint32_t id) const;
  bool is_dualsense(std::uint32_t id) const;

  void attach(std::shared_ptr<core::client::ClientSession> session);
  void detach();
  void select_pad(std::optional<std::uint32_t> choice);

  // Whether an input event of pad `id` reaches the session.
  bool forwards(std::uint32_t id) const;
  void on_axis(std::size_t axis, std::int16_t raw);
  void on_button_down(int button);
  void on_button_up(int button);
  void on_pad_added(std::uint32_t id);
  void on_pad_removed(std::uint32_t id);
  void on_touchpad(int finger, bool down, float x, float y);
  void on_sensor(int sensor, const float (&data)[3]);

  void set_sensors_enabled(bool on);
  void release_pad_inputs();
  void publish_pads();

  void send_button(std::uint32_t code, bool pressed);
  void send_axis(std::size_t axis, std::int32_t value);
  void send_extra(const core::client::GamepadExtra& extra);

  void render_rumble(core::client::ClientSession& session);
  void render_hid_output(core::client::ClientSession& session);

  std::shared_ptr<PadSlots> slots_;
  core::Sender<LeaveFullscreen> leave_fullscreen_;
  std::vector<std::uint32_t> attached_ids_;  // oldest first
  std::map<std::uint32_t, GamepadPtr> open_pads_;
  std::optional<std::uint32_t> preferred_;
  std::shared_ptr<core::client::ClientSession> attached_session_;
  std::vector<std::uint32_t> held_codes_;  // a code may appear more than once
  std::array<std::int32_t, kAxisCount> last_axis_;
  std::array<std::int16_t, 3> cached_accel_{};  // 1/10000 g
  bool chord_latched_ = false;
};

}  // namespace lumivar::client::gamepad
