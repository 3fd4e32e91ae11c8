#pragma once
// Socket addresses from "ip:port" text, and connecting to the first of
// several that accepts.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "core/support/core_error.h"

namespace lumivar::core::transport {

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  // "127.0.0.1:9" or "[::1]:9".
  std::string text() const;

  static SocketAddress of(const sockaddr* addr, socklen_t length);
};

// An IP literal with a port ("a.b.c.d:port", "[v6]:port"); no name lookup.
std::optional<SocketAddress> parse_socket_address(std::string_view text);

// The literal itself, or else the addresses that "host:port" resolves to
// (possibly none).
Result<std::vector<SocketAddress>> resolve_socket_addresses(std::string_view text);

// Connects `fd` to each address in turn until one succeeds, repeating a
// connect cut short by a signal. With no address at all the error is
// "could not resolve to any addresses"; otherwise the last connect error.
Result<void> connect_first(int fd, std::span<const SocketAddress> addresses);

// The address `fd` is bound to, or its peer.
Result<SocketAddress> local_address(int fd);
Result<SocketAddress> peer_address(int fd);

}  // namespace lumivar::core::transport
