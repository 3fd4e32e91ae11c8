/*
 * Splits the text at the colon before the port, checks the port by hand and leaves the host to
 * Asio's literal parsers; any refusal gives nullopt.
 */
#include "core/client/socket_address.h"

#include <charconv>
#include <string>

namespace lumivar::core::client {

namespace {
std::optional<unsigned short> parse_port(std::string_view text) {
  // Five digits add up to at most 99999, so the sum cannot overflow; "65536" gets through the loop
  // and fails the range check after it.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<unsigned short>(value);
}
}  // namespace

std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  bool v6 = false;
  if (text.starts_with('[')) {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    v6 = true;
  } else {
    // The last colon is the split, so an unbracketed "::1:80" gives the host "::1", which the IPv4
    // parser below refuses.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const auto p = parse_port(port);
  if (!p) return std::nullopt;
  // Scope identifiers and anything but the bare literal are refused.
  if (host.find('%') != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  const std::string h(host);
  if (v6) {
    const auto a = asio::ip::make_address_v6(h, ec);
    if (ec) return std::nullopt;
    return asio::ip::udp::endpoint(a, *p);
  }
  const auto a = asio::ip::make_address_v4(h, ec);
  if (ec) return std::nullopt;
  return asio::ip::udp::endpoint(a, *p);
}

}  // namespace lumivar::core::client
