// Any process arguments, ill-formed UTF-8 included, through the command
// line's rules: the arguments become valid UTF-8 (well-formed ones
// unchanged), an option's value is the argument after the option, and every
// argument read as a --connect value, a port or a socket address gives a
// result that reads back as itself.
//
// Input: the arguments separated by NUL bytes (the program path first), as
// the kernel hands them over.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/command_line.h"
#include "client/utf8.h"
#include "core/transport/socket_address.h"

using namespace lumivar;
using namespace lumivar::client;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a decimal text of any length, or none above 65535.
std::optional<std::uint16_t> decimal_value(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() > 5) return std::nullopt;
  const unsigned long v = std::stoul(std::string(digits));
  if (v > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

void check_port(std::string_view text) {
  const auto port = parse_port(text);
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  const bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), is_digit);
  if (!all_digits) {
    require(!port);
    return;
  }
  require(port == decimal_value(digits));
  if (port) require(parse_port(std::to_string(*port)) == port);
}

void check_connect_target(std::string_view value) {
  const ConnectTarget target = parse_connect_target(value);
  require(target.host.find(':') == std::string::npos);
  require(value.starts_with(target.host));
  if (target.host.size() == value.size()) {
    require(target.port == kDefaultPort);
  } else {
    require(value[target.host.size()] == ':');
    const auto port = parse_port(value.substr(target.host.size() + 1));
    require(target.port == port.value_or(kDefaultPort));
  }
  require(parse_connect_target(target.host + ":" + std::to_string(target.port)) == target);
}

std::uint16_t port_of(const core::transport::SocketAddress& a) {
  if (a.family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_port);
}

void check_socket_address(std::string_view text) {
  const auto address = core::transport::parse_socket_address(text);
  if (!address) return;
  require(address->family() == AF_INET || address->family() == AF_INET6);
  require(address->length == (address->family() == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)));
  // The port is the text after the last colon.
  const auto colon = text.rfind(':');
  require(colon != std::string_view::npos);
  require(parse_port(text.substr(colon + 1)) == port_of(*address));
  // The canonical text names the same address.
  const auto again = core::transport::parse_socket_address(address->text());
  require(again.has_value() && again->length == address->length);
  require(std::memcmp(&again->storage, &address->storage, address->length) == 0);
}

void check_arg_value(const std::vector<std::string>& args, std::string_view flag) {
  const auto value = arg_value(args, flag);
  std::size_t first = 0;
  while (first < args.size() && args[first] != flag) ++first;
  if (first + 1 >= args.size()) {
    require(!value);
    return;
  }
  const std::string& next = args[first + 1];
  const bool is_option = next.size() >= 2 && next[0] == '-' && next[1] == '-';
  require(value.has_value() != is_option);
  if (value) require(*value == next);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // argv as the kernel builds it: NUL-terminated strings.
  std::vector<std::string> raw;
  for (std::size_t at = 0; at <= input.size();) {
    const std::size_t end = std::min(input.find('\0', at), input.size());
    raw.emplace_back(input.substr(at, end - at));
    at = end + 1;
  }
  std::vector<char*> argv;
  for (std::string& a : raw) argv.push_back(a.data());
  argv.push_back(nullptr);

  const std::vector<std::string> args = process_args(static_cast<int>(raw.size()), argv.data());
  require(args.size() == raw.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    require(is_valid_utf8(args[i]));
    if (is_valid_utf8(raw[i])) require(args[i] == raw[i]);
  }

  for (std::string_view flag : {"--pair", "--connect", "--name", "--host-label"}) check_arg_value(args, flag);
  // The program path is scanned too, and any argument may be asked for.
  check_arg_value(args, args.front());
  check_arg_value(args, args.back());

  for (const std::string& a : args) {
    check_connect_target(a);
    check_port(a);
    check_socket_address(a);
  }
  // The address parser also meets text that no argument can hold.
  check_socket_address(input);
  return 0;
}
