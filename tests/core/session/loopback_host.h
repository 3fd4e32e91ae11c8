#pragma once
// A data session on a real loopback socket and the host end that feeds it:
// the host seals (or not) and sends shards with the transport's own batch
// send, as the test host does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/session/data_session.h"
#include "core/transport/udp_transport.h"
#include "testhost/seal/host_seal.h"

namespace lumivar::core::session::testing {

using Wire = std::vector<std::uint8_t>;

class LoopbackHost {
 public:
  using SocketWrap = std::function<std::unique_ptr<transport::DatagramSocket>(std::unique_ptr<transport::UdpTransport>)>;

  // Opens the client's data socket toward a fresh host socket and builds
  // the session on it (behind `wrap`, when given).
  explicit LoopbackHost(SessionConfig config, SocketWrap wrap = {})
      : sealer_(config.session_key, config.session_id) {
    const int host_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(host_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(host_fd, reinterpret_cast<sockaddr*>(&a), &len);
    host_ = std::make_unique<transport::UdpTransport>(host_fd);

    auto client_fd = transport::connect_data_socket("127.0.0.1:0", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    EXPECT_TRUE(client_fd.has_value());
    sockaddr_in c{};
    len = sizeof c;
    ::getsockname(*client_fd, reinterpret_cast<sockaddr*>(&c), &len);
    ::connect(host_fd, reinterpret_cast<sockaddr*>(&c), sizeof c);

    encrypt_ = config.encrypt;
    auto client = std::make_unique<transport::UdpTransport>(*client_fd);
    auto made = wrap ? DataSession::create(config, wrap(std::move(client)))
                     : DataSession::create(config, std::move(client));
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().debug());
    if (made) session_.emplace(std::move(*made));
  }

  DataSession& session() { return *session_; }
  transport::UdpTransport& host_socket() { return *host_; }

  // What goes on the wire for one shard plaintext.
  Wire wrap(const Wire& plaintext) { return encrypt_ ? sealer_.seal(next_seq_++, plaintext) : plaintext; }

  // Sends datagrams as they stand, in order.
  void send_raw(const std::vector<Wire>& datagrams) {
    for (std::size_t at = 0; at < datagrams.size(); at += 256) {
      const std::size_t n = std::min<std::size_t>(256, datagrams.size() - at);
      std::vector<transport::Datagram> list(datagrams.begin() + long(at), datagrams.begin() + long(at + n));
      auto sent = host_->send_batch(list);
      ASSERT_TRUE(sent.has_value());
      ASSERT_EQ(*sent, n);
    }
  }
  void send_shards(const std::vector<Wire>& plaintexts) {
    std::vector<Wire> wire;
    for (const auto& p : plaintexts) wire.push_back(wrap(p));
    send_raw(wire);
  }

  // Polls until the socket stays empty: every frame that came out, in order.
  std::vector<EncodedFrame> drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(100)) {
    std::vector<EncodedFrame> out;
    auto last_progress = std::chrono::steady_clock::now();
    for (;;) {
      auto r = session_->poll_frame();
      if (r) {
        out.push_back(std::move(*r));
        last_progress = std::chrono::steady_clock::now();
        continue;
      }
      EXPECT_EQ(r.error(), CoreError::no_frame());
      if (r.error() != CoreError::no_frame()) return out;
      if (std::chrono::steady_clock::now() - last_progress > quiet) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  std::unique_ptr<transport::UdpTransport> host_;
  std::optional<DataSession> session_;
  lumivar::testhost::HostSealer sealer_;
  bool encrypt_ = false;
  std::uint64_t next_seq_ = 1;
};

}  // namespace lumivar::core::session::testing
