#pragma once
// What session start settles from the settings before it asks the host:
// the display mode (from the settings, or the monitor that shows the
// window) and the host preference codes.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "client/gamepad/gamepad_types.h"
#include "client/settings.h"
#include "core/support/mode.h"

namespace lumivar::client::stream {

// What the mode takes from a monitor.
struct MonitorInfo {
  int width = 0;         // geometry, in application pixels
  int height = 0;
  int scale_factor = 1;  // integer scale
  int refresh_mhz = 0;   // millihertz; 0 when the monitor does not say
  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

// The mode to ask for. A width of 0 takes the monitor's size in device
// pixels (geometry times the integer scale, a scale below 2 counting as 1)
// and ignores the stored height; a refresh of 0 takes the monitor's
// rounded refresh, at least 30 Hz. `monitor` is asked only when one of the
// two is 0; without a monitor the fallbacks are 1920 x 1080 and 60 Hz.
core::Mode choose_mode(const Settings& settings, const std::function<std::optional<MonitorInfo>()>& monitor);

// The Compositor code of the settings word; an unknown word is Auto (0).
std::uint8_t compositor_code(std::string_view word);

// The GamepadBackend code of the settings word. Auto, or a word that no
// alias matches, takes the kind of the active pad (asked only then), or 0
// when none is active.
std::uint8_t gamepad_code(std::string_view word, const std::function<std::optional<gamepad::PadInfo>()>& active_pad);

}  // namespace lumivar::client::stream
