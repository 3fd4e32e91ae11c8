/*
 * Turns commands and SDL events into input for one attached session and keeps the window's pad
 * slots current. Several pads can be open, but active_pad picks one, and forwards drops input from
 * the others and while no session is attached. What was sent is remembered in held_codes_ and
 * last_axis_, so release_pad_inputs can undo it when the active pad is deselected or removed, or
 * the session is detached. Changes to the pads or the preference end in publish_pads, which reads
 * the state just changed.
 */
#include "client/gamepad/pad_service.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <ranges>
#include <string>
#include <utility>

#include "client/gamepad/gamepad_service.h"
#include "client/utf8.h"
#include "core/client/client_session.h"
#include "core/support/log.h"

namespace lumivar::client::gamepad {
namespace {

using core::client::GamepadExtra;
using core::client::InputEvent;
using core::client::InputKind;
using core::client::Motion;
using core::client::Touchpad;

// The host forwards exactly one pad; it is its pad 0.
constexpr std::uint8_t kHostPad = 0;

bool contains(const std::vector<std::uint32_t>& codes, std::uint32_t code) {
  return std::ranges::find(codes, code) != codes.end();
}

}  // namespace

// Runs whenever an entry leaves open_pads_, so erasing from the map is what closes a pad.
void PadService::CloseGamepad::operator()(SDL_Gamepad* pad) const { SDL_CloseGamepad(pad); }

PadService::PadService(std::shared_ptr<PadSlots> slots, core::Sender<LeaveFullscreen> leave_fullscreen)
    : slots_(std::move(slots)), leave_fullscreen_(std::move(leave_fullscreen)) {
  // The array has no initialiser of its own, and on_axis compares against it from the first event.
  last_axis_.fill(kUnsent);
}

// The order is spelled out because members are destroyed in reverse declaration order, which would
// drop the session before the pads.
PadService::~PadService() {
  open_pads_.clear();
  attached_session_.reset();
  leave_fullscreen_ = {};
}

// A preferred id that is not open is kept but passed over. With pads 3 and 7 open, in that order,
// preferring 3 gives 3, while preferring 9 or nothing gives 7.
std::optional<std::uint32_t> PadService::active_pad() const {
  if (preferred_ && open_pads_.contains(*preferred_)) return preferred_;
  if (!attached_ids_.empty()) return attached_ids_.back();
  return std::nullopt;
}

SDL_Gamepad* PadService::open_pad(std::uint32_t id) const {
  const auto it = open_pads_.find(id);
  return it == open_pads_.end() ? nullptr : it->second.get();
}

std::optional<PadInfo> PadService::pad_info(std::uint32_t id) const {
  SDL_Gamepad* pad = open_pad(id);
  if (pad == nullptr) return std::nullopt;
  const char* name = SDL_GetGamepadName(pad);
  // An empty name is as good as none for a list the user picks from.
  std::string shown = name != nullptr && *name != '\0' ? utf8_lossy(name) : std::string("Controller");
  return PadInfo{std::move(shown), id, pad_kind(SDL_GetGamepadTypeForID(id))};
}

bool PadService::is_dualsense(std::uint32_t id) const {
  return pad_kind(SDL_GetGamepadTypeForID(id)) == kKindDualSense;
}

// Commands.

void PadService::handle_command(GamepadCmd command) {
  if (auto* a = std::get_if<AttachCmd>(&command)) {
    attach(std::move(a->session));
  } else if (std::holds_alternative<DetachCmd>(command)) {
    detach();
  } else if (auto* s = std::get_if<SelectPadCmd>(&command)) {
    select_pad(s->pad_id);
  }
}

void PadService::attach(std::shared_ptr<core::client::ClientSession> session) {
  // A previous session gets no releases: it is being replaced, not ended.
  attached_session_ = std::move(session);
  // The new session has been told no axis positions, so the next reading of each axis must go out
  // even if it equals the last one sent.
  last_axis_.fill(kUnsent);
  set_sensors_enabled(true);
}

void PadService::detach() {
  // Must come before the session is reset, since the releases travel through it.
  release_pad_inputs();
  set_sensors_enabled(false);
  attached_session_.reset();
}

void PadService::select_pad(std::optional<std::uint32_t> choice) {
  const auto before = active_pad();
  preferred_ = choice;
  // Compares the resulting pads, not the choices: going from automatic to the pad already in use
  // keeps its held buttons and sticks untouched.
  if (active_pad() != before) {
    release_pad_inputs();
    // The previous pad's sensors are left as they are.
    if (attached()) set_sensors_enabled(true);
  }
  publish_pads();
}

// SDL events.

void PadService::handle_event(const SDL_Event& event) {
  switch (event.type) {
    case SDL_EVENT_GAMEPAD_ADDED:
      on_pad_added(event.gdevice.which);
      return;
    case SDL_EVENT_GAMEPAD_REMOVED:
      on_pad_removed(event.gdevice.which);
      return;
    case SDL_EVENT_GAMEPAD_AXIS_MOTION:
      // The bound check belongs here because on_axis indexes last_axis_ without one.
      if (forwards(event.gaxis.which) && event.gaxis.axis < kAxisCount) on_axis(event.gaxis.axis, event.gaxis.value);
      return;
    case SDL_EVENT_GAMEPAD_BUTTON_DOWN:
      if (forwards(event.gbutton.which)) on_button_down(event.gbutton.button);
      return;
    case SDL_EVENT_GAMEPAD_BUTTON_UP:
      if (forwards(event.gbutton.which)) on_button_up(event.gbutton.button);
      return;
    case SDL_EVENT_GAMEPAD_TOUCHPAD_DOWN:
    case SDL_EVENT_GAMEPAD_TOUCHPAD_MOTION:
    case SDL_EVENT_GAMEPAD_TOUCHPAD_UP:
      if (forwards(event.gtouchpad.which)) {
        // Down and motion both report the finger as touching; an up event alone lifts it.
        on_touchpad(event.gtouchpad.finger, event.type != SDL_EVENT_GAMEPAD_TOUCHPAD_UP, event.gtouchpad.x,
                    event.gtouchpad.y);
      }
      return;
    case SDL_EVENT_GAMEPAD_SENSOR_UPDATE:
      if (forwards(event.gsensor.which)) on_sensor(event.gsensor.sensor, event.gsensor.data);
      return;
    default:
      return;  // remapping and everything else
  }
}

bool PadService::forwards(std::uint32_t id) const {
  const auto active = active_pad();
  return attached() && active && *active == id;
}

void PadService::on_axis(std::size_t axis, std::int16_t raw) {
  const std::int32_t value = axis_value(axis, raw);
  // Compared after mapping, so raw changes the host could not see are dropped. Trigger readings
  // 300 and 350 both shift down to 2 and send one event; 384 gives 3 and sends another.
  if (value == last_axis_[axis]) return;
  last_axis_[axis] = value;
  send_axis(axis, value);
}

void PadService::on_button_down(int button) {
  const auto code = button_code(button);
  if (!code) return;
  held_codes_.push_back(*code);
  send_button(*code, true);
  if (chord_latched_) return;
  // Other held buttons do not matter, nor does the order of pressing. The button itself has
  // already been sent, so the host sees the whole chord too.
  if (!std::ranges::all_of(kEscapeChord, [&](std::uint32_t c) { return contains(held_codes_, c); })) return;
  // Latched until one of the four is let go, so further presses while the chord is held do not
  // signal again.
  chord_latched_ = true;
  leave_fullscreen_.try_send(LeaveFullscreen{});  // a window that stopped listening misses nothing it wants
  log::info(kLog, "gamepad escape chord (L1+R1+Start+Select) — leaving fullscreen");
}

void PadService::on_button_up(int button) {
  const auto code = button_code(button);
  if (!code) return;
  // Removes every copy of the code, so a repeated press needs just one release.
  std::erase(held_codes_, *code);
  // Sent even when it was not held: the host may think it is.
  send_button(*code, false);
  if (chord_latched_ && !std::ranges::all_of(kEscapeChord, [&](std::uint32_t c) { return contains(held_codes_, c); })) {
    chord_latched_ = false;
  }
}

void PadService::on_pad_added(std::uint32_t id) {
  if (open_pads_.contains(id)) return;  // SDL reports a pad more than once
  GamepadPtr pad(SDL_OpenGamepad(id));
  if (!pad) {
    log::warn(kLog, "gamepad open failed", log::field("error", std::string(SDL_GetError())));
    return;
  }
  const char* name = SDL_GetGamepadName(pad.get());
  log::info(kLog, "gamepad attached", log::field("name", name != nullptr ? utf8_lossy(name) : std::string()));
  // open_pads_ and attached_ids_ must hold the same ids; active_pad takes its fallback from the
  // list and callers look the result up in the map.
  open_pads_.emplace(id, std::move(pad));
  attached_ids_.push_back(id);
  // True when the new pad is the preferred one, or when no preferred pad is open and the newest
  // takes over.
  if (attached() && active_pad() == id) set_sensors_enabled(true);
  publish_pads();
}

void PadService::on_pad_removed(std::uint32_t id) {
  const auto it = open_pads_.find(id);
  if (it == open_pads_.end()) return;
  // Read before the erase, after which active_pad would already name another pad or none.
  const bool was_active = active_pad() == id;
  open_pads_.erase(it);  // closes it
  std::erase(attached_ids_, id);
  if (was_active) release_pad_inputs();
  log::info(kLog, "gamepad detached");
  publish_pads();
}

void PadService::on_touchpad(int finger, bool down, float x, float y) {
  // Coordinates are scaled and truncated: 0.5 becomes 32767.
  send_extra(Touchpad{kHostPad, static_cast<std::uint8_t>(finger & 0xFF), down, touch_coordinate(x),
                      touch_coordinate(y)});
}

void PadService::on_sensor(int sensor, const float (&data)[3]) {
  if (sensor == SDL_SENSOR_GYRO) {
    // Motion goes out at the gyroscope's rate with the newest acceleration.
    send_extra(Motion{kHostPad,
                      {gyro_component(data[0]), gyro_component(data[1]), gyro_component(data[2])},
                      cached_accel_});
  } else if (sensor == SDL_SENSOR_ACCEL) {
    // Nothing is sent here; the values wait for the next gyroscope sample. Until a first
    // acceleration arrives, motion carries zeros.
    cached_accel_ = {accel_component(data[0]), accel_component(data[1]), accel_component(data[2])};
  }
}

// Shared steps.

void PadService::set_sensors_enabled(bool on) {
  const auto active = active_pad();
  if (!active) return;
  // Not null, because active_pad returns only ids that are in open_pads_.
  SDL_Gamepad* pad = open_pad(*active);
  // A pad that refuses is simply left as it is.
  if (SDL_GamepadHasSensor(pad, SDL_SENSOR_GYRO)) (void)SDL_SetGamepadSensorEnabled(pad, SDL_SENSOR_GYRO, on);
  if (SDL_GamepadHasSensor(pad, SDL_SENSOR_ACCEL)) (void)SDL_SetGamepadSensorEnabled(pad, SDL_SENSOR_ACCEL, on);
}

// Works from the remembered state alone, so it can run after the pad has been closed.
void PadService::release_pad_inputs() {
  if (attached()) {
    for (const std::uint32_t code : held_codes_) send_button(code, false);
    for (std::size_t axis = 0; axis < kAxisCount; ++axis) {
      // Skips axes never sent or already at rest. With last values 12000, 0, unsent, 0, 200,
      // unsent, only axes 0 and 4 get a zero.
      if (last_axis_[axis] != kUnsent && last_axis_[axis] != 0) send_axis(axis, 0);
    }
  }
  held_codes_.clear();
  last_axis_.fill(kUnsent);
}

void PadService::publish_pads() {
  std::vector<PadInfo> pads;
  // Ids are stored oldest first, so 3 then 7 is published as 7, 3.
  for (const std::uint32_t id : attached_ids_ | std::views::reverse) {
    if (auto info = pad_info(id)) pads.push_back(std::move(*info));
  }
  slots_->pads.set(std::move(pads));
  const auto active = active_pad();
  slots_->active_pad.set(active ? pad_info(*active) : std::nullopt);
  // The user's choice as given, which can differ from the active pad when the chosen one is not
  // open.
  slots_->selected_pad.set(preferred_);
}

void PadService::send_button(std::uint32_t code, bool pressed) {
  if (attached()) attached_session_->send_input(InputEvent{InputKind::GamepadButton, code, pressed ? 1 : 0, 0, 0});
}

// Leaves last_axis_ alone: on_axis records the value beforehand, and release_pad_inputs resets the
// whole array afterwards.
void PadService::send_axis(std::size_t axis, std::int32_t value) {
  if (attached()) {
    attached_session_->send_input(InputEvent{InputKind::GamepadAxis, static_cast<std::uint32_t>(axis), value, 0, 0});
  }
}

void PadService::send_extra(const GamepadExtra& extra) {
  if (attached()) attached_session_->send_gamepad_extra(extra);
}

}  // namespace lumivar::client::gamepad
