#pragma once
// Internal to core/quic: the state behind one QUIC connection and one
// endpoint. Everything here runs on the endpoint's strand. ConnState's
// members are defined by concern: conn_setup.cpp (construction, settings,
// the TLS session), conn_certificate.cpp (the certificate check and what the
// handshake learned), conn_callbacks.cpp (ngtcp2's callbacks), conn_flush.cpp
// (packets out), conn_lifecycle.cpp (packets in, timers, closing) and
// conn_operations.cpp (the application's streams and datagrams).

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <gnutls/gnutls.h>

#include <asio/any_completion_handler.hpp>
#include <asio/append.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/quic/quic.h"
#include "core/quic/tls.h"
#include "core/quic/transport_error.h"

namespace lumivar::core::quic::detail {

using Strand = asio::strand<asio::any_io_executor>;
using udp = asio::ip::udp;

// The largest UDP payload a connection sends.
inline constexpr std::size_t kMaxUdpPayload = 1452;

ngtcp2_tstamp now_ts();

// ngtcp2's callbacks for one role, and GnuTLS's (conn_callbacks.cpp,
// conn_certificate.cpp).
void fill_callbacks(ngtcp2_callbacks& cb, bool server);
int verify_peer_certificate(gnutls_session_t session);
int client_hello_hook(gnutls_session_t session, unsigned htype, unsigned when, unsigned incoming,
                      const gnutls_datum_t* msg);

// Random bytes for connection ids and reset tokens.
void random_bytes(std::uint8_t* dest, std::size_t len);

// The text of a TLS alert: its name and number.
std::string alert_text(std::uint8_t alert);

// Completes `h` with `value` on the handler's own executor.
template <typename T>
void finish(asio::any_completion_handler<void(T)> h, T value, const asio::any_io_executor& fallback) {
  auto slot = asio::get_associated_cancellation_slot(h);
  if (slot.is_connected()) slot.clear();
  // Never inline: the caller is inside the connection's own state machine.
  // The hop then lands on the handler's own executor.
  asio::post(fallback, [h = std::move(h), value = std::move(value)]() mutable {
    asio::dispatch(asio::append(std::move(h), std::move(value)));
  });
}

// Operations waiting for an event, each with an id for cancellation.
template <typename T>
class WaitList {
 public:
  using Handler = asio::any_completion_handler<void(T)>;
  void push(std::uint64_t id, Handler h, asio::any_io_executor ex) {
    items_.push_back(Item{id, std::move(h), asio::make_work_guard(ex)});
  }
  bool empty() const { return items_.empty(); }
  bool complete(std::uint64_t id, T value, const asio::any_io_executor& ex) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->id != id) continue;
      Item item = std::move(*it);
      items_.erase(it);
      finish(std::move(item.handler), std::move(value), ex);
      return true;
    }
    return false;
  }
  void complete_front(T value, const asio::any_io_executor& ex) {
    Item item = std::move(items_.front());
    items_.pop_front();
    finish(std::move(item.handler), std::move(value), ex);
  }
  void complete_all(const T& value, const asio::any_io_executor& ex) {
    auto items = std::move(items_);
    items_.clear();
    for (auto& item : items) finish(std::move(item.handler), T(value), ex);
  }

 private:
  struct Item {
    std::uint64_t id;
    Handler handler;
    asio::executor_work_guard<asio::any_io_executor> work;
  };
  std::list<Item> items_;
};

// Arms the cancellation slot of `h` so that a cancellation runs `on_cancel(id)`
// on the strand, as long as `owner` lives.
template <typename Handler, typename Owner, typename F>
void arm_cancel(Handler& h, const std::shared_ptr<Owner>& owner, const Strand& strand, std::uint64_t id, F on_cancel) {
  auto slot = asio::get_associated_cancellation_slot(h);
  if (!slot.is_connected()) return;
  slot.assign([weak = std::weak_ptr<Owner>(owner), strand, id, on_cancel](asio::cancellation_type) {
    asio::dispatch(strand, [weak, id, on_cancel] {
      if (auto o = weak.lock()) on_cancel(*o, id);
    });
  });
}

struct SocketBox {
  explicit SocketBox(const Strand& strand) : socket(strand) {}
  void send(const udp::endpoint& to, std::span<const std::uint8_t> bytes);
  udp::socket socket;
};

struct StreamState {
  // Receive side.
  std::deque<std::vector<std::uint8_t>> recv_chunks;
  std::size_t recv_front_offset = 0;  // consumed bytes of recv_chunks.front()
  bool fin_received = false;
  std::optional<std::uint64_t> reset_code;
  struct ReadOp {
    std::uint64_t id;
    std::span<std::uint8_t> out;
    std::size_t filled;
    asio::any_completion_handler<void(TransportResult<void>)> handler;
    asio::executor_work_guard<asio::any_io_executor> work;
  };
  std::optional<ReadOp> read_op;

  // Send side: chunks stay put until acknowledged (ngtcp2 keeps pointers).
  std::deque<std::vector<std::uint8_t>> send_chunks;
  std::uint64_t acked_offset = 0;      // stream offset of send_chunks.front()[0]
  std::uint64_t front_acked = 0;       // acknowledged bytes of send_chunks.front()
  std::size_t unsent_index = 0;        // chunk holding the first unsent byte
  std::size_t unsent_offset = 0;       // its offset in that chunk
  bool fin_wanted = false;
  bool fin_sent = false;
  std::optional<std::uint64_t> stop_code;  // the peer asked us to stop sending
  bool send_closed = false;
  bool blocked = false;  // flow-control blocked during the current flush

  bool has_unsent() const { return unsent_index < send_chunks.size() || (fin_wanted && !fin_sent); }
};

class EndpointState;

class ConnState : public std::enable_shared_from_this<ConnState> {
 public:
  enum class Phase { Handshaking, Established, Closing, Draining, Closed };

  ConnState(Strand strand, std::shared_ptr<SocketBox> socket, std::shared_ptr<TlsConfig> tls,
            std::weak_ptr<EndpointState> endpoint, udp::endpoint local, udp::endpoint remote,
            const TransportOptions& options);
  ~ConnState();
  ConnState(const ConnState&) = delete;
  ConnState& operator=(const ConnState&) = delete;

  TransportResult<void> init_client(std::string_view server_name);
  TransportResult<void> init_server(const ngtcp2_pkt_hd& hd);

  // Strand-only entry points.
  void on_packet(std::span<const std::uint8_t> packet, const udp::endpoint& from);
  // Forgets the connection without sending anything (endpoint shut down).
  void abandon(std::string description);
  void start();  // first flush (client Initial)

  Phase phase() const { return phase_; }
  const Strand& strand() const { return strand_; }
  const udp::endpoint& remote() const { return remote_; }
  std::uint64_t next_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }
  asio::any_io_executor executor() const { return strand_.get_inner_executor(); }

  // Strand-only operations behind the public API.
  void op_established(std::uint64_t id, asio::any_completion_handler<void(TransportResult<void>)> h);
  void op_open_bi(std::uint64_t id, asio::any_completion_handler<void(TransportResult<std::int64_t>)> h);
  void op_accept_bi(std::uint64_t id, asio::any_completion_handler<void(TransportResult<std::int64_t>)> h);
  void op_read(std::uint64_t id, std::int64_t stream, std::span<std::uint8_t> out,
               asio::any_completion_handler<void(TransportResult<void>)> h);
  void op_write(std::uint64_t id, std::int64_t stream, std::vector<std::uint8_t> data,
                asio::any_completion_handler<void(TransportResult<void>)> h);
  void op_finish(std::int64_t stream);
  TransportResult<void> op_send_datagram(std::vector<std::uint8_t> datagram);
  void op_recv_datagram(std::uint64_t id,
                        asio::any_completion_handler<void(TransportResult<std::vector<std::uint8_t>>)> h);
  void op_closed(std::uint64_t id, asio::any_completion_handler<void(CloseInfo)> h);
  void op_close(std::uint64_t code, std::string_view reason);
  void cancel(std::uint64_t id);

  // Written during the handshake, read by the owner after it.
  std::optional<Fingerprint> peer_fp() const;
  std::vector<std::string> offered_alpn() const;
  std::string offered_server_name() const;
  OfferedTls offered_tls() const;
  PeerTransportParams peer_params() const;
  // Read without the strand by send_datagram.
  bool ended() const { return ended_.load(); }
  std::uint64_t peer_max_datagram() const { return peer_max_dgram_.load(); }

  // TLS callbacks.
  int on_peer_certificate(gnutls_session_t session);
  void on_client_hello(std::span<const std::uint8_t> body);

  // ngtcp2 callbacks (the C trampolines live in conn_callbacks.cpp).
  int cb_handshake_completed();
  int cb_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len);
  int cb_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
  int cb_stream_open(std::int64_t id);
  int cb_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code);
  int cb_stream_reset(std::int64_t id, std::uint64_t code);
  int cb_stop_sending(std::int64_t id, std::uint64_t code);
  int cb_recv_datagram(const std::uint8_t* data, std::size_t len);
  int cb_extend_streams();
  int cb_extend_stream_data(std::int64_t id);
  ngtcp2_conn* conn() const { return conn_; }

 private:
  // Writes what is pending: the queued datagrams first, then stream data
  // (and the acknowledgements and control frames ngtcp2 adds to either).
  void flush();
  enum class FlushOutcome {
    Done,     // everything of this kind went out
    Blocked,  // the congestion window or flow control holds the rest back
    Failed,   // the connection failed while writing
  };
  FlushOutcome flush_datagrams(std::span<std::uint8_t> buf, std::size_t limit, ngtcp2_path_storage& ps,
                               ngtcp2_pkt_info& pi, ngtcp2_tstamp ts);
  FlushOutcome flush_streams(std::span<std::uint8_t> buf, std::size_t limit, ngtcp2_path_storage& ps,
                             ngtcp2_pkt_info& pi, ngtcp2_tstamp ts);
  void arm_timer();
  void on_timer();
  ngtcp2_tstamp silence_deadline() const {
    return last_rx_ts_ + static_cast<ngtcp2_tstamp>(options_.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  }
  void fail_local(int liberr);
  void fail_tls();
  void send_close(const ngtcp2_ccerr& err, CloseInfo::Origin origin, TransportError error);
  void enter_closed_state(Phase phase, CloseInfo::Origin origin, TransportError error);
  void finish_closing();
  // What a failure of this connection reports: once the pin check has
  // refused the host, every failure is that refusal.
  TransportError failure(TransportError error) const;
  CloseInfo close_info() const;
  void deliver_reads(std::int64_t id, StreamState& s);
  void complete_writes();
  void try_open_pending();
  void setup_common(ngtcp2_settings& settings, ngtcp2_transport_params& params);
  TransportResult<void> setup_tls(std::string_view server_name);
  StreamState& stream(std::int64_t id) { return streams_[id]; }

  Strand strand_;
  std::shared_ptr<SocketBox> socket_;
  std::shared_ptr<TlsConfig> tls_;
  std::weak_ptr<EndpointState> endpoint_;
  udp::endpoint local_;
  udp::endpoint remote_;
  TransportOptions options_;
  ngtcp2_sockaddr_union local_sa_{};
  ngtcp2_sockaddr_union remote_sa_{};
  ngtcp2_path path_{};

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  asio::steady_timer timer_;
  Phase phase_ = Phase::Handshaking;
  // How the connection ended; every later operation fails with the error.
  std::optional<TransportError> close_error_;
  CloseInfo::Origin close_origin_ = CloseInfo::Origin::Local;
  std::vector<std::uint8_t> close_packet_;
  ngtcp2_tstamp closing_deadline_ = 0;
  // The peer counts as gone once it has sent nothing for the idle time-out,
  // whatever we sent meanwhile (keep-alives included).
  ngtcp2_tstamp last_rx_ts_ = 0;
  bool pin_refused_ = false;
  bool alpn_refused_ = false;
  std::atomic<bool> ended_{false};
  std::atomic<std::uint64_t> peer_max_dgram_{0};
  std::atomic<std::uint64_t> next_id_{1};

  // What the handshake learned (guarded, read from other threads).
  mutable std::mutex info_mutex_;
  std::optional<Fingerprint> peer_fp_;
  std::vector<std::string> offered_alpn_;
  std::string offered_server_name_;
  OfferedTls offered_tls_;
  PeerTransportParams peer_params_;

  std::map<std::int64_t, StreamState> streams_;
  std::deque<std::int64_t> incoming_bidi_;
  std::uint64_t send_buffered_ = 0;

  std::deque<std::vector<std::uint8_t>> dgram_in_;
  std::size_t dgram_in_bytes_ = 0;
  std::deque<std::vector<std::uint8_t>> dgram_out_;
  std::size_t dgram_out_bytes_ = 0;
  std::uint64_t dgram_id_ = 0;
  int dgram_front_misses_ = 0;

  WaitList<TransportResult<void>> established_waiters_;
  WaitList<TransportResult<std::int64_t>> open_waiters_;
  WaitList<TransportResult<std::int64_t>> accept_waiters_;
  WaitList<TransportResult<std::vector<std::uint8_t>>> dgram_waiters_;
  WaitList<CloseInfo> closed_waiters_;
  struct WriteWait {
    std::uint64_t id;
    std::int64_t stream;
    asio::any_completion_handler<void(TransportResult<void>)> handler;
    asio::executor_work_guard<asio::any_io_executor> work;
  };
  std::list<WriteWait> write_waiters_;
};

// The endpoint: one UDP socket, its receive loop and its connections.
class EndpointState : public std::enable_shared_from_this<EndpointState> {
 public:
  EndpointState(asio::any_io_executor ex, bool server, std::shared_ptr<TlsConfig> tls, TransportOptions options)
      : strand_(asio::make_strand(ex)),
        socket_(std::make_shared<SocketBox>(strand_)),
        server_(server),
        tls_(std::move(tls)),
        options_(options) {}

  const Strand& strand() const { return strand_; }
  std::uint64_t next_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }
  void cancel(std::uint64_t id);  // strand-only
  void start_receiving();
  void shutdown();  // strand-only
  void on_conn_closed(const ConnState& conn);  // strand-only
  void on_established(const std::shared_ptr<ConnState>& conn);
  void on_handshake_failed(const std::shared_ptr<ConnState>& conn, const std::string& description);
  bool idle() const;

  Strand strand_;
  std::shared_ptr<SocketBox> socket_;
  bool server_;
  std::shared_ptr<TlsConfig> tls_;
  TransportOptions options_;
  udp::endpoint local_;
  bool shut_down_ = false;
  std::atomic<std::uint64_t> next_id_{1};
  std::map<udp::endpoint, std::shared_ptr<ConnState>> conns_;
  std::shared_ptr<ConnState> client_conn_;
  std::atomic<bool> has_client_conn_{false};
  WaitList<std::optional<std::shared_ptr<ConnState>>> accept_waiters_;
  std::deque<std::shared_ptr<ConnState>> accepted_;
  WaitList<std::optional<ServerEndpoint::FailedHandshake>> failed_waiters_;
  std::deque<ServerEndpoint::FailedHandshake> failed_;
  WaitList<bool> idle_waiters_;

 private:
  void on_receive(const std::error_code& ec, std::size_t n);
  std::vector<std::uint8_t> rx_buf_ = std::vector<std::uint8_t>(65536);
  udp::endpoint rx_from_;
};

}  // namespace lumivar::core::quic::detail
