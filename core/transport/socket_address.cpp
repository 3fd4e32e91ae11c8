/*
 * Turns "ip:port" or "host:port" text into socket addresses and connects a descriptor to the first
 * one that accepts. Resolving tries the text as a literal first and asks getaddrinfo only for what
 * is left, then writes the port into each address found. Addresses travel as SocketAddress, a copy
 * of the raw sockaddr with its length, so none points into resolver memory. Failures come back as
 * an empty optional from the literal parser and as a Result error elsewhere.
 */
#include "core/transport/socket_address.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <format>
#include <netdb.h>
#include <netinet/in.h>

namespace lumivar::core::transport {
namespace {

constexpr const char* kNoAddress = "could not resolve to any addresses";

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits are enough for 65535 and cannot overflow value: "99999" parses and then fails the
  // range check. Port 0 is accepted.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit, so "80x" is caught by comparing
  // end with the end of the text.
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// host is a copy because inet_pton and getaddrinfo need a terminated string. port is a view into
// the text that was split and must not outlive it.
struct HostPort {
  std::string host;  // without brackets
  std::string_view port;
  bool bracketed = false;
};

// Splits at the colon before the port; an IPv6 host must be bracketed.
std::optional<HostPort> split_host_port(std::string_view text) {
  // "[::1]:9" splits into host "::1" and port "9". "::1:9" leaves the unbracketed host "::1",
  // which is refused because its last group could be mistaken for a port.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  HostPort out;
  out.port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    out.bracketed = true;
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  out.host = std::string(host);
  return out;
}

}  // namespace

SocketAddress SocketAddress::of(const sockaddr* addr, socklen_t length) {
  SocketAddress out;
  // Clamped so that a length larger than the storage cannot write past it; length then records
  // what was really copied.
  const auto n = std::min<std::size_t>(length, sizeof out.storage);
  std::memcpy(&out.storage, addr, n);
  out.length = static_cast<socklen_t>(n);
  return out;
}

std::string SocketAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::format("{}:{}", buf, ntohs(a->sin_port));
  }
  if (family() == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return std::format("[{}]:{}", buf, ntohs(a->sin6_port));
  }
  // Reached for other families, a default-constructed address included.
  return "?";
}

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  const auto hp = split_host_port(text);
  if (!hp) return std::nullopt;
  const auto port = parse_port(hp->port);
  if (!port) return std::nullopt;
  // Brackets alone choose the family. A name such as "localhost:9" splits well but fails inet_pton
  // below, and that empty result is what sends resolve_socket_addresses on to the lookup.
  if (hp->bracketed) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(*port);
    if (inet_pton(AF_INET6, hp->host.c_str(), &a.sin6_addr) != 1) return std::nullopt;
    return SocketAddress::of(reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*port);
  if (inet_pton(AF_INET, hp->host.c_str(), &a.sin_addr) != 1) return std::nullopt;
  return SocketAddress::of(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

Result<std::vector<SocketAddress>> resolve_socket_addresses(std::string_view text) {
  if (auto literal = parse_socket_address(text)) return std::vector<SocketAddress>{*literal};
  // The text is split again because the literal parser does not say which part it refused; here a
  // bad shape and a bad port get different errors.
  const auto hp = split_host_port(text);
  if (!hp) return fail(CoreError::io(IoError::other("invalid socket address")));
  const auto port = parse_port(hp->port);
  if (!port) return fail(CoreError::io(IoError::other("invalid port value")));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With one socket type set, getaddrinfo does not list the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  // No service is passed, so the addresses come back with port 0 and the loop below fills it in.
  const int rc = getaddrinfo(hp->host.c_str(), nullptr, &hints, &found);
  // This code means the reason is in errno, so it is read before another call can change it.
  if (rc == EAI_SYSTEM) return fail(CoreError::io(IoError::last_os_error()));
  if (rc != 0) {
    return fail(CoreError::io(IoError::other(std::format("failed to lookup address information: {}", gai_strerror(rc)))));
  }
  std::vector<SocketAddress> out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SocketAddress a = SocketAddress::of(ai->ai_addr, ai->ai_addrlen);
    if (a.family() == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(*port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(*port);
    }
    out.push_back(a);
  }
  freeaddrinfo(found);
  return out;
}

Result<void> connect_first(int fd, std::span<const SocketAddress> addresses) {
  if (addresses.empty()) return fail(CoreError::io(IoError::other(kNoAddress)));
  int last = 0;
  for (const auto& a : addresses) {
    int rc;
    do {
      // On a UDP socket connect sends nothing: it fixes the peer and picks a route. Success does
      // not show that anyone is listening.
      rc = ::connect(fd, a.get(), a.length);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return {};
    last = errno;
  }
  return fail(CoreError::io(IoError::os(last)));
}

Result<SocketAddress> local_address(int fd) {
  sockaddr_storage s{};
  // Goes in as the room available and comes back as the size of the address; local_address and
  // peer_address both pass that size on.
  socklen_t len = sizeof s;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len) != 0) return fail(CoreError::io(IoError::last_os_error()));
  return SocketAddress::of(reinterpret_cast<const sockaddr*>(&s), len);
}

Result<SocketAddress> peer_address(int fd) {
  sockaddr_storage s{};
  socklen_t len = sizeof s;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&s), &len) != 0) return fail(CoreError::io(IoError::last_os_error()));
  return SocketAddress::of(reinterpret_cast<const sockaddr*>(&s), len);
}

}  // namespace lumivar::core::transport
