#pragma once
// "host:port" as a socket address: an IPv4 literal or a bracketed IPv6
// literal, a colon and a decimal port. Names are never looked up.

#include <asio/ip/udp.hpp>

#include <optional>
#include <string_view>

namespace lumivar::core::client {

std::optional<asio::ip::udp::endpoint> parse_socket_address(std::string_view text);

}  // namespace lumivar::core::client
