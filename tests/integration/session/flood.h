#pragma once
// A flood of garbage datagrams that passes for the host's data stream: sent
// from the host's data address (a port it shares, or one it left) to the
// client's data port by several threads, as fast as loopback takes them,
// until stopped or the time bound passes. Each datagram is as long as a data
// datagram may be, so the client spends a whole decryption on it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace lumivar::testing {

class Flood {
 public:
  static constexpr int kSenders = 8;

  Flood(std::uint16_t from_port, std::uint16_t to_port, std::chrono::seconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (int i = 0; i < kSenders; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int share = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &share, sizeof share);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(from_port);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "the host's data address";
      a.sin_port = htons(to_port);
      EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      fds_.push_back(fd);
      threads_.emplace_back([this, fd, end] { run(fd, end); });
    }
  }
  ~Flood() { stop(); }

  void stop() {
    stopping_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }
  std::uint64_t sent() const { return sent_.load(); }
  // Waits until `n` datagrams went out (or the flood ended).
  void wait_for(std::uint64_t n) const {
    while (sent_.load() < n && done_.load() < kSenders) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  void run(int fd, std::chrono::steady_clock::time_point end) {
    std::vector<std::uint8_t> garbage(2048, 0xA7);
    std::array<iovec, 64> iov{};
    std::array<mmsghdr, 64> msgs{};
    for (std::size_t i = 0; i < msgs.size(); ++i) {
      iov[i] = iovec{garbage.data(), garbage.size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    while (!stopping_.load() && std::chrono::steady_clock::now() < end) {
      const int n = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(msgs.size()), 0);
      if (n > 0) sent_ += static_cast<std::uint64_t>(n);
    }
    ++done_;
  }

  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> done_{0};
  std::atomic<std::uint64_t> sent_{0};
};

}  // namespace lumivar::testing
