/*
 * Searches the argument list or the environment afresh on each call and keeps no state, so the
 * functions can be called in any order.
 */
#include "client/app/start_options.h"

#include <algorithm>
#include <cstdlib>

#include "client/command_line.h"
#include "client/utf8.h"

namespace lumivar::client::app {

bool env_is_set(const char* name) { return std::getenv(name) != nullptr; }

bool kiosk_policy(std::span<const std::string> args, const EnvIsSet& is_set) {
  return std::ranges::find(args, "--fullscreen") != args.end() || is_set("SteamDeck") ||
         is_set("GAMESCOPE_WAYLAND_DISPLAY");
}

std::optional<HostTarget> auto_connect_target(std::span<const std::string> args) {
  const auto flag = std::ranges::find(args, "--connect");
  // The flag may be the last argument, with no value after it. The first test must come first,
  // because stepping beyond end() is undefined.
  if (flag == args.end() || flag + 1 == args.end()) return std::nullopt;
  const std::string_view value = *(flag + 1);
  std::string_view host = value;
  std::uint16_t port = kDefaultPort;
  // Splits at the first colon: "box:9000" gives host "box" and port 9000, while "box" alone keeps
  // kDefaultPort.
  if (const auto colon = value.find(':'); colon != std::string_view::npos) {
    host = value.substr(0, colon);
    const auto parsed = parse_port(value.substr(colon + 1));
    if (!parsed) return std::nullopt;
    port = *parsed;
  }
  return HostTarget{std::string(host), std::string(host), std::nullopt, port, false};
}

std::optional<std::string> requested_scene() {
  const char* value = std::getenv("LUMIVAR_SHOT_SCENE");
  // The null test has to precede the dereference.
  if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace lumivar::client::app
