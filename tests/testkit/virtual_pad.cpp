/*
 * Presents a gamepad to SDL as a virtual joystick and records what SDL sends back to it. Input
 * goes one way: the pad's methods set raw joystick state or send sensor samples through the opened
 * joystick. Feedback goes the other way: SDL calls the callbacks with the userdata given at
 * attach, and they append to a log guarded by a mutex, on which a test can wait from another
 * thread. The pad and the userdata each hold a reference to that log.
 */
#include "tests/testkit/virtual_pad.h"

#include <SDL3/SDL.h>

#include <cstdio>

namespace lumivar::testkit {
namespace {

// Every SDL gamepad button, so that those the service must drop (misc and
// paddles, 15 to 25) exist too.
constexpr int kButtons = SDL_GAMEPAD_BUTTON_COUNT;
constexpr int kAxes = SDL_GAMEPAD_AXIS_COUNT;
constexpr float kSensorRate = 250.0f;

// The userdata is a heap-allocated shared_ptr, not the log itself, so SDL's side keeps the log
// alive independently of the pad.
FeedbackLog& log_of(void* userdata) { return **static_cast<std::shared_ptr<FeedbackLog>*>(userdata); }

bool SDLCALL on_rumble(void* userdata, Uint16 low, Uint16 high) {
  log_of(userdata).add(RumbleCall{low, high});
  return true;
}
bool SDLCALL on_led(void* userdata, Uint8 r, Uint8 g, Uint8 b) {
  log_of(userdata).add(LedCall{r, g, b});
  return true;
}
bool SDLCALL on_effect(void* userdata, const void* data, int size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // The bytes are copied because the log keeps them after this callback has returned.
  log_of(userdata).add(EffectCall{std::vector<std::uint8_t>(bytes, bytes + size)});
  return true;
}
bool SDLCALL on_sensors(void* userdata, bool enabled) {
  log_of(userdata).add(SensorsCall{enabled});
  return true;
}
// Drops only SDL's reference; the log lives on while the pad holds its own.
void SDLCALL on_cleanup(void* userdata) { delete static_cast<std::shared_ptr<FeedbackLog>*>(userdata); }

// SDL maps a trigger's full joystick range onto 0..32767 with this float
// arithmetic; the joystick value that gives `want` is searched for.
std::int16_t joystick_value_for_trigger(std::int32_t want) {
  // Takes the lowest joystick value that truncates to the wanted one: 0 gives -32768, 1 gives
  // -32765 (offsets 1 and 2 still truncate to 0), and 32767 gives 32767. A value outside that
  // range matches nothing and ends at full pull.
  for (std::int32_t j = -32768; j <= 32767; ++j) {
    const float normalised = static_cast<float>(j + 32768) / 65535.0f;
    if (static_cast<std::int32_t>(normalised * 32767.0f) == want) return static_cast<std::int16_t>(j);
  }
  return 32767;
}

}  // namespace

void FeedbackLog::add(FeedbackCall call) {
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a held
  // mutex.
  changed_.notify_all();
}

std::vector<FeedbackCall> FeedbackLog::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

bool FeedbackLog::wait_for_calls(std::size_t n, std::chrono::milliseconds max) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so calls recorded earlier count and return at once.
  return changed_.wait_for(lock, max, [&] { return calls_.size() >= n; });
}

std::unique_ptr<VirtualPad> VirtualPad::attach(const PadModel& model) {
  static const SDL_VirtualJoystickTouchpadDesc touchpad{2, {0, 0, 0}};
  static const SDL_VirtualJoystickSensorDesc sensors[2] = {{SDL_SENSOR_GYRO, kSensorRate},
                                                           {SDL_SENSOR_ACCEL, kSensorRate}};
  std::unique_ptr<VirtualPad> pad(new VirtualPad());
  pad->feedback_ = std::make_shared<FeedbackLog>();

  SDL_VirtualJoystickDesc desc;
  // Clears the structure and sets its version, so it must come before the fields are filled in.
  SDL_INIT_INTERFACE(&desc);
  desc.type = SDL_JOYSTICK_TYPE_GAMEPAD;
  desc.vendor_id = model.vendor;
  desc.product_id = model.product;
  desc.naxes = kAxes;
  desc.nbuttons = kButtons;
  desc.ntouchpads = 1;
  desc.touchpads = &touchpad;
  desc.nsensors = 2;
  desc.sensors = sensors;
  desc.name = model.name.c_str();
  // SDL hands this back to the callbacks and to Cleanup, which deletes it.
  desc.userdata = new std::shared_ptr<FeedbackLog>(pad->feedback_);
  if (model.feedback) {
    desc.Rumble = on_rumble;
    desc.SetLED = on_led;
    desc.SendEffect = on_effect;
  }
  // Set even for a model without feedback, so switching sensors on or off is recorded for every
  // pad.
  desc.SetSensorsEnabled = on_sensors;
  desc.Cleanup = on_cleanup;

  pad->id_ = SDL_AttachVirtualJoystick(&desc);
  if (pad->id_ == 0) {
    // The userdata is left to leak: SDL may or may not have run Cleanup.
    std::fprintf(stderr, "SDL_AttachVirtualJoystick: %s\n", SDL_GetError());
    return nullptr;
  }
  pad->joystick_ = SDL_OpenJoystick(pad->id_);
  if (pad->joystick_ == nullptr) {
    std::fprintf(stderr, "SDL_OpenJoystick: %s\n", SDL_GetError());
    SDL_DetachVirtualJoystick(pad->id_);
    return nullptr;
  }
  return pad;
}

VirtualPad::~VirtualPad() = default;

void VirtualPad::button(int b, bool down) { SDL_SetJoystickVirtualButton(joystick_, b, down); }

void VirtualPad::stick(int axis, std::int16_t value) { SDL_SetJoystickVirtualAxis(joystick_, axis, value); }

void VirtualPad::trigger(int axis, std::int32_t gamepad_value) {
  SDL_SetJoystickVirtualAxis(joystick_, axis, joystick_value_for_trigger(gamepad_value));
}

void VirtualPad::touch(int finger, bool down, float x, float y) {
  SDL_SetJoystickVirtualTouchpad(joystick_, 0, finger, down, x, y, down ? 1.0f : 0.0f);
}

void VirtualPad::gyro(float x, float y, float z) {
  const float data[3] = {x, y, z};
  SDL_SendJoystickVirtualSensorData(joystick_, SDL_SENSOR_GYRO, SDL_GetTicksNS(), data, 3);
}

void VirtualPad::accel(float x, float y, float z) {
  const float data[3] = {x, y, z};
  SDL_SendJoystickVirtualSensorData(joystick_, SDL_SENSOR_ACCEL, SDL_GetTicksNS(), data, 3);
}

// Step 0 moves axis 0 by the smallest amount and the next step returns it to 0, leaving the stick
// centred.
void VirtualPad::prime(int step) { SDL_SetJoystickVirtualAxis(joystick_, 0, step == 0 ? 1 : 0); }

void VirtualPad::unplug() {
  if (joystick_ == nullptr) return;
  SDL_CloseJoystick(joystick_);
  // Cleared so that a second unplug does nothing.
  joystick_ = nullptr;
  SDL_DetachVirtualJoystick(id_);
}

void sdl_log(int category, int priority, const char* message) {
  // Passed as an argument, not as the format, so percent signs in the message are printed as they
  // are.
  SDL_LogMessage(category, static_cast<SDL_LogPriority>(priority), "%s", message);
}

}  // namespace lumivar::testkit
