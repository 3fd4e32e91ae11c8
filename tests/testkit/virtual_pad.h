#pragma once
// SDL virtual game controllers for the gamepad service's tests: a pad of a
// given make (its USB vendor and product make SDL report the real pad's
// type), with a two-finger touchpad, gyroscope and accelerometer, and every
// feedback call it receives recorded.
//
// SDL may be touched only on the service's thread, so a VirtualPad is
// attached, driven and unplugged inside ServiceDriver steps. Its feedback
// record can be read from any thread. Destroying it touches nothing in SDL;
// SDL_Quit takes away a pad that was never unplugged.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

struct SDL_Joystick;

namespace lumivar::testkit {

struct PadModel {
  std::string name;  // empty: SDL reports an empty name
  std::uint16_t vendor = 0;
  std::uint16_t product = 0;
  // Rumble, LED and effect callbacks; without them SDL refuses those calls.
  bool feedback = true;
};

// Test names and failure messages show the model's name.
inline void PrintTo(const PadModel& model, std::ostream* os) { *os << '"' << model.name << '"'; }

inline const PadModel kXboxOne{"Virtual Xbox One", 0x045e, 0x02ea};
inline const PadModel kDualShock4{"Virtual DualShock 4", 0x054c, 0x09cc};
inline const PadModel kDualSense{"Virtual DualSense", 0x054c, 0x0ce6};

// What the pad's callbacks received, in order.
struct RumbleCall {
  std::uint16_t low, high;
  friend bool operator==(const RumbleCall&, const RumbleCall&) = default;
};
struct LedCall {
  std::uint8_t r, g, b;
  friend bool operator==(const LedCall&, const LedCall&) = default;
};
struct EffectCall {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const EffectCall&, const EffectCall&) = default;
};
struct SensorsCall {
  bool enabled;
  friend bool operator==(const SensorsCall&, const SensorsCall&) = default;
};
using FeedbackCall = std::variant<RumbleCall, LedCall, EffectCall, SensorsCall>;

class FeedbackLog {
 public:
  void add(FeedbackCall call);
  std::vector<FeedbackCall> calls() const;
  // Waits until at least `n` calls are recorded; false on time-out.
  bool wait_for_calls(std::size_t n, std::chrono::milliseconds max = std::chrono::seconds(2)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<FeedbackCall> calls_;
};

class VirtualPad {
 public:
  // Attaches the pad. Service thread only; nullptr (with SDL's error
  // printed) when SDL refuses.
  static std::unique_ptr<VirtualPad> attach(const PadModel& model);
  ~VirtualPad();
  VirtualPad(const VirtualPad&) = delete;
  VirtualPad& operator=(const VirtualPad&) = delete;

  // SDL's instance id; readable from any thread.
  std::uint32_t id() const { return id_; }
  const FeedbackLog& feedback() const { return *feedback_; }

  // Service thread only, from here on.
  void button(int button, bool down);
  // A stick axis (0..3) at its raw value.
  void stick(int axis, std::int16_t value);
  // A trigger (axis 4 or 5) at the value SDL's gamepad reports, 0..32767.
  void trigger(int axis, std::int32_t gamepad_value);
  void touch(int finger, bool down, float x, float y);
  // At most one sensor sample per step: SDL 3.2 corrupts its heap when two
  // arrive before its next joystick update.
  void gyro(float x, float y, float z);
  void accel(float x, float y, float z);
  void unplug();

  // SDL's first axis change of a new pad reports every axis; doing it once
  // while no session listens keeps that burst out of the records. Two steps.
  static constexpr int kPrimeSteps = 2;
  void prime(int step);

 private:
  VirtualPad() = default;
  std::uint32_t id_ = 0;
  SDL_Joystick* joystick_ = nullptr;
  std::shared_ptr<FeedbackLog> feedback_;
};

// A message through SDL's own logging (SDL_LogMessage with SDL's category
// and priority numbers). Service thread only.
void sdl_log(int category, int priority, const char* message);

}  // namespace lumivar::testkit
