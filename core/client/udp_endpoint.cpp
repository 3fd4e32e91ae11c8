/*
 * Converts between the transport's socket address and Asio's UDP endpoint by copying the raw
 * sockaddr bytes, so IPv4 and IPv6 share one path.
 */
#include "core/client/udp_endpoint.h"

#include <cstring>

namespace lumivar::core::client {

asio::ip::udp::endpoint to_udp_endpoint(const transport::SocketAddress& address) {
  asio::ip::udp::endpoint out;
  // The address family travels inside these bytes and decides how Asio reads the rest.
  std::memcpy(out.data(), address.get(), address.length);
  out.resize(address.length);
  return out;
}

transport::SocketAddress to_socket_address(const asio::ip::udp::endpoint& endpoint) {
  return transport::SocketAddress::of(endpoint.data(), static_cast<socklen_t>(endpoint.size()));
}

std::optional<asio::ip::udp::endpoint> parse_udp_endpoint(std::string_view text) {
  const auto address = transport::parse_socket_address(text);
  if (!address) return std::nullopt;
  return to_udp_endpoint(*address);
}

}  // namespace lumivar::core::client
