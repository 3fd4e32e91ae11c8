#pragma once
// Plain loopback UDP sockets for the transport tests: the far end of a data
// socket, opened with the system calls directly so the tests do not check our
// socket code with itself.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumivar::core::transport::testing {

class PeerSocket {
 public:
  PeerSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~PeerSocket() { ::close(fd_); }
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  int fd() const { return fd_; }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  void connect_to(std::uint16_t port) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  bool send(const std::vector<std::uint8_t>& d) const { return ::send(fd_, d.data(), d.size(), 0) == ssize_t(d.size()); }

  // One datagram within `wait`, or nothing.
  std::optional<std::vector<std::uint8_t>> recv(std::chrono::milliseconds wait, std::size_t max = 70000) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    std::vector<std::uint8_t> buf(max);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The local port a descriptor is bound to.
inline std::uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Waits until `fd` has something to read.
inline bool wait_readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
}

// Waits until `fd` holds at least `count` datagrams, without taking any: a
// peek offset makes each peek look at the datagram after the one before.
inline bool wait_queued(int fd, std::size_t count, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
  const auto give_up = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int offset = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset);
    std::size_t queued = 0;
    std::uint8_t byte = 0;
    while (queued < count && ::recv(fd, &byte, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT) >= 0) ++queued;
    offset = -1;
    ::setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset);
    if (queued >= count) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    wait_readable(fd, std::chrono::milliseconds(1));
  }
}

}  // namespace lumivar::core::transport::testing
