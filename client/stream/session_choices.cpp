/*
 * Turns settings that may be left automatic into the concrete mode and codes for a session. An
 * explicit setting wins; otherwise a callback supplies the monitor or the active pad, and fixed
 * values fill what is still open. Each callback runs at most once per call, and only when needed.
 */
#include "client/stream/session_choices.h"

#include <algorithm>
#include <cstdint>

#include "core/client/preference_words.h"

namespace lumivar::client::stream {

namespace {
constexpr core::Mode kFallbackSize{1920, 1080, 0};
constexpr std::uint32_t kFallbackRefreshHz = 60;
constexpr std::int64_t kMinMonitorRefreshHz = 30;

std::uint32_t device_pixels(int application_pixels, int scale_factor) {
  // The 64-bit factor keeps the product from overflowing int. 1280 at scale 2 gives 2560, and a
  // negative size gives 0.
  const std::int64_t factor = scale_factor < 2 ? 1 : scale_factor;
  return static_cast<std::uint32_t>(std::max<std::int64_t>(application_pixels, 0) * factor);
}
}  // namespace

core::Mode choose_mode(const Settings& settings, const std::function<std::optional<MonitorInfo>()>& monitor) {
  core::Mode mode{settings.width, settings.height, settings.refresh_hz};
  if (mode.width == 0 || mode.refresh_hz == 0) {
    if (const std::optional<MonitorInfo> m = monitor()) {
      if (mode.width == 0) {
        mode.width = device_pixels(m->width, m->scale_factor);
        mode.height = device_pixels(m->height, m->scale_factor);
      }
      if (mode.refresh_hz == 0) {
        // Adding 500 rounds to the nearest hertz: 59940 gives 60. An unreported rate of 0 stays 0
        // and is raised to 30, so the 60 Hz fallback is left for a missing monitor.
        const std::int64_t hz = (static_cast<std::int64_t>(m->refresh_mhz) + 500) / 1000;
        mode.refresh_hz = static_cast<std::uint32_t>(std::max(hz, kMinMonitorRefreshHz));
      }
    }
  }
  // Also reached when the monitor reported no width; the height is replaced too, so both come from
  // one source.
  if (mode.width == 0) {
    mode.width = kFallbackSize.width;
    mode.height = kFallbackSize.height;
  }
  if (mode.refresh_hz == 0) mode.refresh_hz = kFallbackRefreshHz;
  return mode;
}

std::uint8_t compositor_code(std::string_view word) {
  return core::client::code_of(core::client::parse_compositor(word).value_or(core::client::Compositor::Auto));
}

std::uint8_t gamepad_code(std::string_view word, const std::function<std::optional<gamepad::PadInfo>()>& active_pad) {
  const auto parsed = core::client::parse_gamepad_backend(word).value_or(core::client::GamepadBackend::Auto);
  if (parsed != core::client::GamepadBackend::Auto) return core::client::code_of(parsed);
  const std::optional<gamepad::PadInfo> pad = active_pad();
  // The pad's kind is passed on unconverted, so it must already be a backend code.
  return pad ? pad->kind : 0;
}

}  // namespace lumivar::client::stream
