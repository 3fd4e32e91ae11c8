#pragma once
// Pointer, wheel and button input as the host takes it: positions in video
// pixels of the letterboxed picture, 120 per wheel step, buttons 1..5.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/client/datagram_formats.h"
#include "core/support/mode.h"

namespace lumivar::client::stream {

// One wheel step (a notch) in the host's units.
inline constexpr double kWheelStep = 120.0;

// A double as a signed 32-bit value: truncated toward zero, saturating at
// the limits, 0 for not-a-number.
std::int32_t saturating_i32(double value);

// MouseMoveAbs for a position (x, y) in a widget of the given size that
// shows the session's picture scaled to fit whole and centred. The column
// and row are rounded (halves away from zero) and clamped into the picture;
// `aux` carries the mode's size, (width << 16) | (height & 0xFFFF).
core::client::InputEvent pointer_abs_event(core::Mode mode, int widget_width, int widget_height, double x, double y);

// The Scroll events for one scroll step of (dx, dy): vertical first (axis
// 0, downward negative), then horizontal (axis 1); a zero delta sends
// nothing. Smooth deltas below one unit are lost, not accumulated.
std::vector<core::client::InputEvent> scroll_events(double dx, double dy);

// The host's button code of a GDK button: 1 primary, 2 middle, 3
// secondary, 4 back (GDK 8), 5 forward (GDK 9); none for the rest.
std::optional<std::uint32_t> button_code(unsigned gdk_button);

}  // namespace lumivar::client::stream
