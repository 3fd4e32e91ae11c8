#include "client/gamepad/pad_mapping.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumivar::client::gamepad {
namespace {

constexpr double kGyroUnitsPerRadian = 1145.9155;  // 20 * 180 / pi
constexpr double kStandardGravity = 9.80665;       // m/s^2
constexpr double kAccelUnitsPerG = 10000.0;

// Clamped to the 16-bit range and truncated toward zero. A sample that is
// not a number carries no motion and reads as 0.
std::int16_t to_int16(double value) {
  if (std::isnan(value)) return 0;
  value = std::clamp(value, static_cast<double>(std::numeric_limits<std::int16_t>::min()),
                     static_cast<double>(std::numeric_limits<std::int16_t>::max()));
  return static_cast<std::int16_t>(value);
}

}  // namespace

std::optional<std::uint32_t> button_code(int button) {
  if (button < 0 || static_cast<std::size_t>(button) >= kButtonCodes.size()) return std::nullopt;
  if ((kForwardedButtons & (1u << button)) == 0) return std::nullopt;
  return kButtonCodes[static_cast<std::size_t>(button)];
}

std::int32_t axis_value(std::size_t axis, std::int16_t raw) {
  const std::int32_t v = raw;
  switch (axis) {
    case 1:
    case 3:
      // -32768 has no positive mirror in 16 bits; it joins -32767 at the top.
      return v <= -32767 ? 32767 : -v;
    case 4:
    case 5:
      return v <= 0 ? 0 : v >> 7;
    default:
      return v;
  }
}

std::uint16_t touch_coordinate(float normalised) {
  if (std::isnan(normalised)) return 0;
  const double clamped = std::clamp(static_cast<double>(normalised), 0.0, 1.0);
  return static_cast<std::uint16_t>(clamped * 65535.0);
}

std::int16_t gyro_component(float radians_per_second) {
  return to_int16(static_cast<double>(radians_per_second) * kGyroUnitsPerRadian);
}

std::int16_t accel_component(float metres_per_second_squared) {
  return to_int16(static_cast<double>(metres_per_second_squared) / kStandardGravity * kAccelUnitsPerG);
}

std::uint8_t pad_kind(int sdl_gamepad_type) {
  switch (sdl_gamepad_type) {
    case 3: return kKindXboxOne;     // Xbox One
    case 5: return kKindDualShock4;  // PS4
    case 6: return kKindDualSense;   // PS5
    default: return kKindXbox360;    // none, standard, Xbox 360, PS3, the Switch family, anything newer
  }
}

}  // namespace lumivar::client::gamepad
