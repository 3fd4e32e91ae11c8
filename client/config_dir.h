#pragma once
// The configuration directory below HOME and the files that live in it.

#include <filesystem>
#include <string_view>

#include "client/app_error.h"

namespace lumivar::client {

inline constexpr std::string_view kSettingsFileName = "client-gtk-settings.json";
inline constexpr std::string_view kKnownHostsFileName = "client-known-hosts.json";
inline constexpr std::string_view kCertFileName = "client-cert.pem";
inline constexpr std::string_view kKeyFileName = "client-key.pem";

// HOME joined with ".config/lumivar". Fails with "HOME unset" (its cause: the
// variable is missing or not valid UTF-8). Never creates the directory.
AppResult<std::filesystem::path> config_dir();

}  // namespace lumivar::client
