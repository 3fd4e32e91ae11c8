/*
 * Converts pointer positions, scroll deltas and button numbers from GDK's terms into the host's
 * input events and codes. The functions keep no state, and both event builders narrow their
 * doubles through saturating_i32.
 */
#include "client/stream/pointer_map.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lumivar::client::stream {

using core::client::InputEvent;
using core::client::InputKind;

std::int32_t saturating_i32(double value) {
  // NaN would pass through the clamp, and casting it to an integer is undefined.
  if (std::isnan(value)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::trunc(std::clamp(value, lo, hi)));
}

InputEvent pointer_abs_event(core::Mode mode, int widget_width, int widget_height, double x, double y) {
  // A mode of zero size still gives a picture of one pixel to map into.
  const double w = mode.width == 0 ? 1.0 : static_cast<double>(mode.width);
  const double h = mode.height == 0 ? 1.0 : static_cast<double>(mode.height);
  const double ww = std::max(widget_width, 1);
  const double wh = std::max(widget_height, 1);
  // The smaller ratio fits the whole picture. A 1920 x 1080 mode in a 1000 x 1000 widget scales by
  // 0.5208 with bars of 218.75 above and below, so (500, 500) maps to (960, 540).
  const double scale = std::min(ww / w, wh / h);
  const double ox = (ww - w * scale) * 0.5;
  const double oy = (wh - h * scale) * 0.5;
  // Positions on the bars land on the nearest edge pixel.
  const double column = std::clamp(std::round((x - ox) / scale), 0.0, w - 1.0);
  const double row = std::clamp(std::round((y - oy) / scale), 0.0, h - 1.0);
  return InputEvent{
      .kind = InputKind::MouseMoveAbs,
      .code = 0,
      .x = saturating_i32(column),
      .y = saturating_i32(row),
      .aux = (mode.width << 16) | (mode.height & 0xFFFFu),
  };
}

std::vector<InputEvent> scroll_events(double dx, double dy) {
  std::vector<InputEvent> events;
  // GDK counts downward as positive, hence the sign: dy of 1 gives -120, while 0.005 gives -0.6,
  // truncates to 0 and sends nothing.
  const std::int32_t vertical = saturating_i32(dy * -kWheelStep);
  const std::int32_t horizontal = saturating_i32(dx * kWheelStep);
  if (vertical != 0) events.push_back({.kind = InputKind::Scroll, .code = 0, .x = vertical, .y = 0, .aux = 0});
  if (horizontal != 0) events.push_back({.kind = InputKind::Scroll, .code = 1, .x = horizontal, .y = 0, .aux = 0});
  return events;
}

std::optional<std::uint32_t> button_code(unsigned gdk_button) {
  switch (gdk_button) {
    case 1:
    case 2:
    case 3:
      return gdk_button;
    case 8:
      return 4;
    case 9:
      return 5;
    default:
      return std::nullopt;
  }
}

}  // namespace lumivar::client::stream
