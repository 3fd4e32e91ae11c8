/*
 * Table tests for turning widget pointer positions, scroll deltas and button numbers into the
 * input events sent to the host. Positions go through the scale and offset that fit the host's
 * picture into the widget, and are then rounded and clamped to a valid column and row. The
 * functions are called directly with plain numbers, so no widget or session is needed.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "client/stream/pointer_map.h"

namespace lumivar::client::stream {
namespace {

using core::client::InputEvent;
using core::client::InputKind;

// Width in the high half, height in the low half: 1280 x 720 gives 0x050002D0.
constexpr std::uint32_t aux_of(std::uint32_t w, std::uint32_t h) { return (w << 16) | (h & 0xFFFF); }

// The expected values follow from s = min(ww / width, wh / height), with the picture centred in
// the widget. In the far corner case s is 0.6667, so x 1279.9 is column 1919.85, which rounds to
// 1920 and is clamped to 1919. For the widget of no size, taken as 1 x 1, s is 1/1280 and oy is
// 0.21875, so y 0.5 gives (0.5 - 0.21875) * 1280 = row 360.
TEST(PointerAbs, MapsIntoTheLetterboxedPictureWithRoundingAndClamping) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* what;
    core::Mode mode;
    int ww, wh;
    double x, y;
    std::int32_t col, row;
  } cases[] = {
      {"same aspect, centre", {1920, 1080, 60}, 1280, 720, 640, 360, 960, 540},
      {"same aspect, origin", {1920, 1080, 60}, 1280, 720, 0, 0, 0, 0},
      {"same aspect, far corner", {1920, 1080, 60}, 1280, 720, 1279.9, 719.9, 1919, 1079},
      // Square widget: bars above and below (s = 0.520833, oy = 218.75).
      {"letterbox centre", {1920, 1080, 60}, 1000, 1000, 500, 500, 960, 540},
      {"letterbox top bar clamps to row 0", {1920, 1080, 60}, 1000, 1000, 500, 100, 960, 0},
      {"letterbox bottom bar clamps to the last row", {1920, 1080, 60}, 1000, 1000, 500, 900, 960, 1079},
      {"letterbox far corner", {1920, 1080, 60}, 1000, 1000, 999.9, 999, 1919, 1079},
      {"letterbox picture's top edge", {1920, 1080, 60}, 1000, 1000, 0, 218.75, 0, 0},
      {"letterbox picture's bottom edge", {1920, 1080, 60}, 1000, 1000, 1000, 781.25, 1919, 1079},
      // Wide widget: bars left and right (s = 1, ox = 320).
      {"pillarbox left bar clamps to column 0", {1280, 720, 60}, 1920, 720, 100, 360, 0, 360},
      {"pillarbox right bar clamps to the last column", {1280, 720, 60}, 1920, 720, 1800, 360, 1279, 360},
      {"pillarbox picture's left edge", {1280, 720, 60}, 1920, 720, 320, 10, 0, 10},
      {"pillarbox last column", {1280, 720, 60}, 1920, 720, 1599, 10, 1279, 10},
      {"outside the widget on both axes", {1280, 720, 60}, 1920, 720, -50, 5000, 0, 719},
      // Halves round away from zero: with s = 0.5, x 100.25 is column 200.5.
      {"a half rounds up", {1280, 720, 60}, 640, 360, 100.25, 50.25, 201, 101},
      {"just below a half rounds down", {1280, 720, 60}, 640, 360, 100.2499, 50.2499, 200, 100},
      {"zero mode: everything is (0, 0)", {0, 0, 60}, 800, 600, 400, 300, 0, 0},
      {"widget of no size counts as 1 x 1", {1280, 720, 60}, 0, 0, 0.5, 0.5, 640, 360},
      {"not a number gives 0", {1280, 720, 60}, 1280, 720, nan, nan, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const InputEvent e = pointer_abs_event(c.mode, c.ww, c.wh, c.x, c.y);
    EXPECT_EQ(e.kind, InputKind::MouseMoveAbs);
    EXPECT_EQ(e.code, 0u);
    EXPECT_EQ(e.x, c.col);
    EXPECT_EQ(e.y, c.row);
    EXPECT_EQ(e.aux, aux_of(c.mode.width, c.mode.height));
  }
}

// The widget size and position are arbitrary here, as aux must depend on the mode alone.
TEST(PointerAbs, AuxCarriesTheModeAsItIs) {
  EXPECT_EQ(pointer_abs_event({1920, 1080, 60}, 1, 1, 0, 0).aux, (1920u << 16) | 1080u);
  EXPECT_EQ(pointer_abs_event({0, 0, 60}, 1, 1, 0, 0).aux, 0u);
  // Only the low 16 bits of each side fit.
  EXPECT_EQ(pointer_abs_event({0x12345, 0x23456, 60}, 1, 1, 0, 0).aux, 0x23453456u);
}

// Code 0 is the vertical axis and 1 the horizontal. The vertical sign is flipped (dy 1 gives -120)
// while the horizontal one is kept. A delta of 0.004 is 0.48 units, which truncates to 0 and gives
// no event.
TEST(Scroll, OneHundredTwentyPerStepVerticalFirstAndNothingBelowOneUnit) {
  const auto scroll = [](std::uint32_t axis, std::int32_t delta) {
    return InputEvent{.kind = InputKind::Scroll, .code = axis, .x = delta, .y = 0, .aux = 0};
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* what;
    double dx, dy;
    std::vector<InputEvent> events;
  } cases[] = {
      {"one step down", 0, 1, {scroll(0, -120)}},
      {"one step up", 0, -1, {scroll(0, 120)}},
      {"one step left", -1, 0, {scroll(1, -120)}},
      {"one step right", 1, 0, {scroll(1, 120)}},
      {"both axes: vertical first", 2, 1, {scroll(0, -120), scroll(1, 240)}},
      {"smooth delta truncated toward zero", 0, 0.5, {scroll(0, -60)}},
      {"a smooth delta below one unit is lost", 0.004, 0.004, {}},
      {"saturates", 0, -1e12, {scroll(0, std::numeric_limits<std::int32_t>::max())}},
      {"not a number sends nothing", nan, nan, {}},
      {"nothing", 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing whole vectors checks the number and order of the events along with their fields.
    EXPECT_EQ(scroll_events(c.dx, c.dy), c.events);
  }
}

TEST(Buttons, PrimaryMiddleSecondaryBackForward) {
  // Indexed by button number: 8 and 9 become codes 4 and 5, while 0, 4 to 7 and 10 have no code.
  const std::optional<std::uint32_t> expected[] = {std::nullopt, 1, 2, 3, std::nullopt, std::nullopt,
                                                   std::nullopt, std::nullopt, 4, 5, std::nullopt};
  for (unsigned button = 0; button < std::size(expected); ++button) EXPECT_EQ(button_code(button), expected[button]) << button;
}

}  // namespace
}  // namespace lumivar::client::stream
