// Value conversions at the edges that virtual pads cannot reach: SDL clamps
// touch coordinates and never reports a negative trigger, sensors can
// report anything, and SDL types beyond those of real pads.

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "client/gamepad/pad_mapping.h"

namespace lumivar::client::gamepad {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(PadValues, AxesAtTheEndsOfTheirRanges) {
  struct Case {
    std::size_t axis;
    std::int16_t raw;
    std::int32_t sent;
  };
  // Axes 0 and 2 pass unchanged, while 1 and 3 change sign; -32768 becomes 32767 because 32768
  // does not fit in 16 bits. Axes 4 and 5 turn negatives into 0 and otherwise match whole division
  // by 128: 127 gives 0, 32639 gives 254 and 32640 gives 255.
  const std::vector<Case> cases = {
      {0, -32768, -32768}, {2, 32767, 32767},   {1, -32768, 32767}, {3, -32767, 32767}, {1, 32767, -32767},
      {3, 0, 0},           {4, -32768, 0},      {5, -1, 0},         {4, 0, 0},          {4, 127, 0},
      {5, 128, 1},         {4, 32767, 255},     {5, 32640, 255},    {5, 32639, 254},
  };
  for (const Case& c : cases) EXPECT_EQ(axis_value(c.axis, c.raw), c.sent) << c.axis << " at " << c.raw;
}

TEST(PadValues, TouchCoordinatesAreClampedAndNotANumberIsZero) {
  // The middle shows truncation: 0.5 × 65535 is 32767.5 and becomes 32767.
  const std::vector<std::pair<float, std::uint16_t>> cases = {
      {-0.5f, 0}, {0.0f, 0}, {0.5f, 32767}, {1.0f, 65535}, {1.5f, 65535}, {kInf, 65535}, {-kInf, 0}, {kNaN, 0},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(touch_coordinate(in), out) << in;
}

TEST(PadValues, MotionUnitsClampAndTruncateTowardZero) {
  // 0.0005 would round to 1 but truncates to 0. The factor lies above 1145, since 28.6 × 1145 is
  // 32747 and would not reach the limit.
  const std::vector<std::pair<float, std::int16_t>> gyro = {
      {1.0f, 1145}, {-1.0f, -1145}, {0.0005f, 0}, {-0.0005f, 0}, {28.6f, 32767}, {-28.6f, -32768}, {kInf, 32767},
      {kNaN, 0},
  };
  for (const auto& [in, out] : gyro) EXPECT_EQ(gyro_component(in), out) << in;
  // 9.80665 maps to 10000, so 0.0009 comes to about 0.92 and is cut to 0, while 40 would be about
  // 40789 and is clamped.
  const std::vector<std::pair<float, std::int16_t>> accel = {
      {9.80665f, 10000}, {-9.80665f, -10000}, {0.0009f, 0}, {40.0f, 32767}, {-40.0f, -32768}, {kNaN, 0},
  };
  for (const auto& [in, out] : accel) EXPECT_EQ(accel_component(in), out) << in;
}

TEST(PadValues, EveryTypeWithoutAFamilyOfItsOwnIsAnXbox360Pad) {
  // Types 3, 5 and 6 have their own family; -1 and 200 show that values outside the known types
  // fall back to 1.
  const std::vector<std::pair<int, std::uint8_t>> cases = {
      {-1, 1}, {0, 1}, {1, 1}, {2, 1}, {3, 3}, {4, 1}, {5, 4}, {6, 2}, {7, 1}, {8, 1}, {9, 1}, {10, 1}, {11, 1}, {200, 1},
  };
  for (const auto& [type, kind] : cases) EXPECT_EQ(pad_kind(type), kind) << type;
}

}  // namespace
}  // namespace lumivar::client::gamepad
