/*
 * Turns raw arguments into UTF-8 strings, looks up option values among them and splits a connect
 * target, falling back to the default port.
 */
#include "client/command_line.h"

#include "client/utf8.h"

namespace lumivar::client {

std::vector<std::string> process_args(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(utf8_lossy(argv[i]));
  return args;
}

std::optional<std::string> arg_value(std::span<const std::string> args, std::string_view flag) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != flag) continue;
    // The search ends at the first match, even when it has no usable value; a later repeat of the
    // flag is not tried.
    if (i + 1 == args.size()) return std::nullopt;
    const std::string& next = args[i + 1];
    if (next.size() >= 2 && next.starts_with("--")) return std::nullopt;
    return next;
  }
  return std::nullopt;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value stays below 655,360 and cannot wrap: "65536" reaches
    // 6,553 * 10 + 6 and is refused.
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

ConnectTarget parse_connect_target(std::string_view value) {
  const auto colon = value.find(':');
  if (colon == std::string_view::npos) return {std::string(value), kDefaultPort};
  // "host:1:2" leaves "1:2" as the port text, which fails to parse and gives the default port.
  return {std::string(value.substr(0, colon)), parse_port(value.substr(colon + 1)).value_or(kDefaultPort)};
}

}  // namespace lumivar::client
