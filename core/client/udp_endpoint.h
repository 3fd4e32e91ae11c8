#pragma once
// "host:port" as the endpoint the QUIC layer connects to. The text follows
// the transport's one set of rules (transport::parse_socket_address): an IPv4
// literal or a bracketed IPv6 literal, a colon and a decimal port; names are
// never looked up.

#include <asio/ip/udp.hpp>

#include <optional>
#include <string_view>

#include "core/transport/socket_address.h"

namespace lumivar::core::client {

asio::ip::udp::endpoint to_udp_endpoint(const transport::SocketAddress& address);
transport::SocketAddress to_socket_address(const asio::ip::udp::endpoint& endpoint);

std::optional<asio::ip::udp::endpoint> parse_udp_endpoint(std::string_view text);

}  // namespace lumivar::core::client
