#pragma once
// The user's stream and input preferences: client-gtk-settings.json.

#include <cstdint>
#include <string>
#include <string_view>

#include "client/app_error.h"

namespace lumivar::client {

struct Settings {
  std::uint32_t width = 0;  // 0: take the mode from the window's monitor
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 0;
  std::uint32_t bitrate_kbps = 0;
  std::string gamepad = "auto";
  std::string compositor = "auto";
  bool inhibit_shortcuts = true;
  bool mic_enabled = false;
  std::uint8_t audio_channels = 2;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The stored settings; the defaults when HOME, the file or its content is unusable.
Settings load_settings();
// Writes the file, creating the directory first; every failure is ignored.
void save_settings(const Settings& settings);

// The file's codec. A key the text lacks keeps its default; any fault in the
// text gives the defaults as a whole.
Settings parse_settings(std::string_view text);
AppResult<std::string> settings_json(const Settings& settings);

}  // namespace lumivar::client
