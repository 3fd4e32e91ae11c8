#pragma once
// The command line's rules: how an option's value is found and how the
// --connect value splits into host and port.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumivar::client {

inline constexpr std::uint16_t kDefaultPort = 9777;

// The process arguments (program path first) as UTF-8 text; ill-formed bytes
// become U+FFFD.
std::vector<std::string> process_args(int argc, char** argv);

// The argument after the first one equal to `flag` (the program path is
// scanned too). Nullopt when the flag is absent or last, or when the next
// argument is at least two characters long and starts with "--"; a single
// "-" or "-x" is a value.
std::optional<std::string> arg_value(std::span<const std::string> args, std::string_view flag);

// An unsigned 16-bit decimal with at most one leading '+'.
std::optional<std::uint16_t> parse_port(std::string_view text);

struct ConnectTarget {
  std::string host;  // the text before the first ':', possibly empty
  std::uint16_t port = kDefaultPort;

  friend bool operator==(const ConnectTarget&, const ConnectTarget&) = default;
};

// Splits at the first ':'; a missing, empty or unusable port gives 9777.
ConnectTarget parse_connect_target(std::string_view value);

}  // namespace lumivar::client
