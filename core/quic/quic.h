#pragma once
// The QUIC transport of the control plane: ngtcp2 driven by Asio, with TLS 1.3
// from GnuTLS. This header is the surface of connections (with
// transport_error.h, its one error type, and certificate.h for identities);
// nothing outside core/quic sees an ngtcp2 or GnuTLS handle.
//
// Threading: every connection belongs to its endpoint's strand, so one
// ngtcp2 connection is only ever touched by one thread at a time, however
// many threads run the io_context. Every operation below may be called from
// any thread; the awaitables resume on the awaiting coroutine's executor and
// honour cancellation (so `a || b` from asio's awaitable operators works).
// An endpoint must go (its destructor) while its io_context still runs, so
// that its socket and connections can be released on the strand.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/quic/pin_verify.h"
#include "core/quic/transport_error.h"
#include "core/support/core_error.h"

namespace lumivar::core::quic {

namespace detail {
class ConnState;
class EndpointState;
}  // namespace detail

// The one application protocol identifier and the server name every
// connection uses.
inline constexpr std::string_view kAlpn = "lmv1";
inline constexpr std::string_view kServerName = "lumivar";

// Transport settings. The defaults are the product's; the test host and the
// tests shorten time-outs through here.
struct TransportOptions {
  std::chrono::milliseconds idle_timeout{8000};
  std::chrono::milliseconds keep_alive{4000};  // zero: none
  std::chrono::milliseconds initial_rtt{333};
  std::uint64_t stream_receive_window = 1'250'000;
  std::uint64_t send_window = 10'000'000;  // unacknowledged stream bytes per connection
  std::uint64_t max_bidi_streams = 100;
  std::uint64_t max_uni_streams = 100;
  std::size_t datagram_receive_buffer = 1'250'000;
  std::size_t datagram_send_buffer = 1'048'576;
};

// A certificate and private key as PEM text.
struct IdentityPem {
  std::string_view cert_pem;
  std::string_view key_pem;
};

// How a connection ended.
struct CloseInfo {
  enum class Origin {
    Local,        // closed by this side's application
    PeerApplication,
    PeerTransport,
    IdleTimeout,
    LocalError,   // this side's transport or TLS gave up (a refused certificate, a protocol error)
    Reset,        // stateless reset, or the endpoint went away
  };
  Origin origin = Origin::Local;
  std::uint64_t code = 0;
  std::string reason;
  // The text every failed operation on the connection carries (its
  // TransportError's description).
  std::string description;
};

// What a client offered in its ClientHello, as the server saw it (TLS code
// points, in the client's order).
struct OfferedTls {
  std::vector<std::uint16_t> cipher_suites;
  std::vector<std::uint16_t> supported_groups;
  std::vector<std::uint16_t> key_share_groups;
  std::vector<std::uint16_t> signature_schemes;
  std::vector<std::uint16_t> versions;
};

// The transport parameters the peer announced (valid once established).
struct PeerTransportParams {
  std::uint64_t max_idle_timeout_ms = 0;
  std::uint64_t initial_max_data = 0;
  std::uint64_t initial_max_stream_data_bidi_local = 0;
  std::uint64_t initial_max_stream_data_bidi_remote = 0;
  std::uint64_t initial_max_stream_data_uni = 0;
  std::uint64_t initial_max_streams_bidi = 0;
  std::uint64_t initial_max_streams_uni = 0;
  std::uint64_t max_datagram_frame_size = 0;
  std::uint64_t max_udp_payload_size = 0;
  std::uint64_t ack_delay_exponent = 0;
  std::uint64_t max_ack_delay_ms = 0;
  std::uint64_t active_connection_id_limit = 0;
  bool disable_active_migration = false;
};

class Connection;

class Stream {
 public:
  Stream() = default;
  std::int64_t id() const { return id_; }
  // Fills `out` completely; fails when the stream or the connection ends
  // first, with the transport's description of why.
  asio::awaitable<TransportResult<void>> read_exact(std::span<std::uint8_t> out);
  // Queues all of `data` on the stream (waiting while the connection's send
  // window is full).
  asio::awaitable<TransportResult<void>> write_all(std::span<const std::uint8_t> data);
  // Ends the sending direction after what has been written.
  void finish();

 private:
  friend class Connection;
  Stream(std::shared_ptr<detail::ConnState> conn, std::int64_t id) : conn_(std::move(conn)), id_(id) {}
  std::shared_ptr<detail::ConnState> conn_;
  std::int64_t id_ = -1;
};

class Connection {
 public:
  Connection() = default;
  explicit operator bool() const { return state_ != nullptr; }

  // Completes when the handshake has finished, or with the connection's
  // error (CertificateRefused when the pin check refused the host).
  asio::awaitable<TransportResult<void>> established();
  asio::awaitable<TransportResult<Stream>> open_bi();
  // The next bidirectional stream the peer opened.
  asio::awaitable<TransportResult<Stream>> accept_bi();

  // Queues one unreliable datagram. Fails when the connection has ended,
  // the peer takes no datagrams or the datagram can never fit.
  TransportResult<void> send_datagram(std::vector<std::uint8_t> datagram);
  asio::awaitable<TransportResult<std::vector<std::uint8_t>>> recv_datagram();

  // Completes once the connection has closed, for whatever reason.
  asio::awaitable<CloseInfo> closed();
  // Closes with an application error code and reason; pending operations
  // fail. The close is sent at once; the endpoint's wait_idle lets it leave.
  void close(std::uint64_t code, std::string_view reason);

  // What the handshake learned about the peer (valid once established).
  // The peer's end-entity certificate fingerprint; empty when it sent none.
  std::optional<Fingerprint> peer_fingerprint() const;
  // Server role: the ALPN identifiers and the server name the client offered.
  std::vector<std::string> offered_alpn() const;
  std::string offered_server_name() const;
  OfferedTls offered_tls() const;
  PeerTransportParams peer_transport_params() const;
  asio::ip::udp::endpoint remote_endpoint() const;

 private:
  friend class ClientEndpoint;
  friend class ServerEndpoint;
  explicit Connection(std::shared_ptr<detail::ConnState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ConnState> state_;
};

class ClientEndpoint {
 public:
  ClientEndpoint(ClientEndpoint&&) noexcept;
  ClientEndpoint& operator=(ClientEndpoint&&) noexcept;
  ~ClientEndpoint();

  // Starts a connection to `remote`. Fails (ConnectRefused) when the
  // transport refuses to start it (an address of another family, a second
  // connection, ...).
  TransportResult<Connection> connect(const asio::ip::udp::endpoint& remote,
                                                 std::string_view server_name = kServerName);
  // Waits until every connection has finished closing (its close sent and
  // the closing period over), at most `max`.
  asio::awaitable<void> wait_idle(std::chrono::milliseconds max);
  asio::ip::udp::endpoint local_endpoint() const;

 private:
  friend struct ClientEndpointBuilder;
  explicit ClientEndpoint(std::shared_ptr<detail::EndpointState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::EndpointState> state_;
};

struct BuiltClientEndpoint {
  ClientEndpoint endpoint;
  std::shared_ptr<ObservedSlot> observed;
};

// The client endpoint: TLS 1.3 only, no root certificates, the host checked
// by PinVerify, the identity (first certificate, first private key) offered
// as a chain of one, ALPN "lmv1", on a UDP socket bound to 0.0.0.0:0.
// Fails with Setup and a text ("client cert pem: ...", "client key pem: ...",
// "client auth: ...", "quic client config: ...", or the socket's error).
TransportResult<BuiltClientEndpoint> build_client_endpoint(
    asio::any_io_executor executor, std::optional<Fingerprint> pin, std::optional<IdentityPem> identity,
    const TransportOptions& options = {});

// The server role (the test host): its own certificate, the client's
// certificate requested (none required, any accepted and recorded), ALPN
// "lmv1" required.
class ServerEndpoint {
 public:
  ServerEndpoint(ServerEndpoint&&) noexcept;
  ServerEndpoint& operator=(ServerEndpoint&&) noexcept;
  ~ServerEndpoint();

  static TransportResult<ServerEndpoint> listen(asio::any_io_executor executor, const asio::ip::udp::endpoint& local,
                                                IdentityPem identity, const TransportOptions& options = {},
                                                bool unchecked_key = false);
  // The next connection whose handshake has finished; empty once the
  // endpoint is shut down.
  asio::awaitable<std::optional<Connection>> accept();
  // A connection attempt whose handshake failed: the description, and what
  // the client offered. Lets the test host log refusals.
  struct FailedHandshake {
    std::string description;
    std::vector<std::string> offered_alpn;
    std::string offered_server_name;
    OfferedTls offered_tls;
  };
  asio::awaitable<std::optional<FailedHandshake>> next_failed_handshake();
  asio::ip::udp::endpoint local_endpoint() const;
  // Closes the socket and drops every connection without a close.
  void shutdown();

 private:
  explicit ServerEndpoint(std::shared_ptr<detail::EndpointState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::EndpointState> state_;
};

}  // namespace lumivar::core::quic
