// Endpoints (one UDP socket each) and the thread-safe face of connections
// and streams: every call hops onto the endpoint's strand.

#include <asio/as_tuple.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_executor.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/quic/conn_state.h"

namespace lumivar::core::quic {

using detail::ConnState;
using detail::EndpointState;

namespace {

// Runs `init(state, id, handler)` on the strand and awaits its completion;
// a cancellation of the awaiting operation reaches `state.cancel(id)`.
template <typename T, typename Owner, typename Init>
asio::awaitable<T> strand_op(std::shared_ptr<Owner> state, Init init) {
  // Turns a callback-style operation into an awaitable. The handler is wrapped, tied to a fresh id
  // for cancellation, and passed with that id to `init` on the owner's strand. `init` must either
  // complete the handler or queue it under the id, otherwise the awaiting coroutine never resumes.
  // `init` is captured by copy, so a callable holding move-only data would not compile here.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [state, init](auto handler) mutable {
        const std::uint64_t id = state->next_id();
        // Armed on the wrapper: a slot armed before wrapping is lost.
        asio::any_completion_handler<void(T)> h(std::move(handler));
        detail::arm_cancel(h, state, state->strand(), id, [](Owner& o, std::uint64_t op) { o.cancel(op); });
        // dispatch runs `init` inline when the caller is already on the strand and queues it
        // otherwise. The captured `state` keeps the owner alive until `init` has run, even if the
        // public handle is destroyed meanwhile.
        asio::dispatch(state->strand(), [state, init, id, h = std::move(h)]() mutable { init(*state, id, std::move(h)); });
      },
      asio::use_awaitable);
}

using Kind = TransportError::Kind;

// Returns the unexpected side only, so the same helper converts to a TransportResult of whatever
// value type the caller returns.
std::unexpected<TransportError> refused(Kind kind, std::string text) {
  return std::unexpected(TransportError(kind, std::move(text)));
}

}  // namespace

// ---- EndpointState ----

namespace detail {

// Keeps one receive outstanding at a time: on_receive calls this again only after it has finished
// with the packet, because rx_buf_ and rx_from_ are reused by each receive. The pending handler
// holds a shared_ptr to the endpoint, so dropping the outside references doesn't free it;
// shutdown() has to close the socket to end the loop.
void EndpointState::start_receiving() {
  if (shut_down_) return;
  socket_->socket.async_receive_from(
      asio::buffer(rx_buf_), rx_from_,
      asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
        self->on_receive(ec, n);
      }));
}

void EndpointState::on_receive(const std::error_code& ec, std::size_t n) {
  // An aborted receive or a shut-down endpoint ends the loop. Other socket errors skip the packet
  // handling but still reach start_receiving() at the bottom, so one failed receive doesn't leave
  // the endpoint deaf.
  if (shut_down_ || ec == asio::error::operation_aborted) return;
  if (!ec) {
    const std::span<const std::uint8_t> packet(rx_buf_.data(), n);
    if (!server_) {
      if (client_conn_) client_conn_->on_packet(packet, rx_from_);
    } else {
      // Server connections are looked up by the sender's address and port, so a packet from an
      // unknown address is treated as a possible new connection, whatever connection ID it
      // carries.
      auto it = conns_.find(rx_from_);
      if (it != conns_.end()) {
        // Keeps the connection alive while it handles its packet.
        std::shared_ptr<ConnState> conn = it->second;
        conn->on_packet(packet, rx_from_);
      } else {
        ngtcp2_pkt_hd hd;
        // A zero result means the packet can open a new connection. Anything else from an unknown
        // address is dropped here without a reply.
        if (ngtcp2_accept(&hd, packet.data(), packet.size()) == 0) {
          auto conn = std::make_shared<ConnState>(strand_, socket_, tls_, weak_from_this(), local_, rx_from_, options_);
          if (conn->init_server(hd)) {
            // The entry goes in before the first packet is handled, so that on_conn_closed can
            // find and remove it if the connection ends during that call. The local `conn` keeps
            // the object alive in that case.
            conns_[rx_from_] = conn;
            conn->on_packet(packet, rx_from_);
          }
        }
      }
    }
  }
  start_receiving();
}

// Ends the endpoint; later calls return at once. The flag is set before anything else so that
// callbacks reached from the steps below already see a closed endpoint: no new receive is started
// and failed handshakes are no longer recorded.
void EndpointState::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  std::error_code ec;
  socket_->socket.close(ec);
  // The table is moved out before the loop because on_conn_closed erases from conns_. Walking the
  // local copy keeps the iterators valid and the connections alive while they are abandoned.
  auto conns = std::move(conns_);
  conns_.clear();
  for (auto& [addr, c] : conns) c->abandon("endpoint closed");
  if (client_conn_) client_conn_->abandon("endpoint closed");
  client_conn_.reset();
  accepted_.clear();
  failed_.clear();
  const auto ex = strand_.get_inner_executor();
  // Pending accept and failed-handshake calls end with no value, which their callers read as the
  // end of the endpoint. Idle waiters get true, since nothing is left to wait for.
  accept_waiters_.complete_all(std::nullopt, ex);
  failed_waiters_.complete_all(std::nullopt, ex);
  idle_waiters_.complete_all(true, ex);
}

// An endpoint without connections counts as idle, which includes a client that has not connected
// yet. Connections still in the table but already in the Closed phase don't hold it back.
bool EndpointState::idle() const {
  if (client_conn_ && client_conn_->phase() != ConnState::Phase::Closed) return false;
  for (const auto& [addr, c] : conns_) {
    if (c->phase() != ConnState::Phase::Closed) return false;
  }
  return true;
}

void EndpointState::on_conn_closed(const ConnState& conn) {
  // A finished connection leaves the table at once: clients come from a new
  // port each time, so waiting for another packet from its address would
  // keep every finished connection for the endpoint's life. Whoever called
  // holds a reference of its own while it finishes.
  std::erase_if(conns_, [&](const auto& entry) { return entry.second.get() == &conn; });
  // Only the server table was pruned above; client_conn_ stays set. For a client, idle() therefore
  // turns true here only if the connection's phase already reads Closed when this is called.
  if (idle()) idle_waiters_.complete_all(true, strand_.get_inner_executor());
}

// Hands a server connection to the oldest waiting accept, or queues it. Since accept() waits only
// when accepted_ is empty, waiters and queued connections don't coexist. The queue holds its own
// reference, so a connection that closes before it is accepted is still delivered.
void EndpointState::on_established(const std::shared_ptr<ConnState>& conn) {
  if (!server_) return;
  if (!accept_waiters_.empty()) {
    accept_waiters_.complete_front(conn, strand_.get_inner_executor());
  } else {
    accepted_.push_back(conn);
  }
}

void EndpointState::on_handshake_failed(const std::shared_ptr<ConnState>& conn, const std::string& description) {
  if (!server_ || shut_down_) return;
  // The offered values are taken now and stored in the record, so it can be read after the
  // connection itself is gone.
  ServerEndpoint::FailedHandshake f{description, conn->offered_alpn(), conn->offered_server_name(),
                                    conn->offered_tls()};
  if (!failed_waiters_.empty()) {
    failed_waiters_.complete_front(std::move(f), strand_.get_inner_executor());
  } else {
    failed_.push_back(std::move(f));
  }
}

// Each operation waits in at most one of the three queues, so the first queue that knows the id
// ends the search. An id that is in none of them, because its operation has already completed,
// changes nothing. A cancelled idle wait gets false, while shutdown and real idleness give true.
void EndpointState::cancel(std::uint64_t id) {
  const auto ex = strand_.get_inner_executor();
  if (accept_waiters_.complete(id, std::nullopt, ex)) return;
  if (failed_waiters_.complete(id, std::nullopt, ex)) return;
  idle_waiters_.complete(id, false, ex);
}

}  // namespace detail

// ---- Stream ----

asio::awaitable<TransportResult<void>> Stream::read_exact(std::span<std::uint8_t> out) {
  using R = TransportResult<void>;
  if (!conn_) co_return refused(Kind::NotConnected, "no stream");
  const std::int64_t sid = id_;
  // Only the span is passed on, not the bytes, so the caller's buffer must stay valid until this
  // awaitable completes.
  co_return co_await strand_op<R>(conn_, [sid, out](ConnState& c, std::uint64_t op, auto h) {
    c.op_read(op, sid, out, std::move(h));
  });
}

asio::awaitable<TransportResult<void>> Stream::write_all(std::span<const std::uint8_t> data) {
  using R = TransportResult<void>;
  if (!conn_) co_return refused(Kind::NotConnected, "no stream");
  const std::int64_t sid = id_;
  // The bytes are copied so that the queued write doesn't depend on the caller's buffer. The copy
  // is made when the coroutine starts running, not when write_all is called, so the buffer must
  // still be valid when the result is awaited.
  std::vector<std::uint8_t> copy(data.begin(), data.end());
  co_return co_await strand_op<R>(conn_, [sid, copy = std::move(copy)](ConnState& c, std::uint64_t op, auto h) mutable {
    c.op_write(op, sid, std::move(copy), std::move(h));
  });
}

void Stream::finish() {
  if (!conn_) return;
  // Fire and forget: the lambda owns the connection and the id by value, so the Stream may be
  // destroyed right after this call.
  asio::dispatch(conn_->strand(), [c = conn_, sid = id_] { c->op_finish(sid); });
}

// ---- Connection ----

asio::awaitable<TransportResult<void>> Connection::established() {
  using R = TransportResult<void>;
  co_return co_await strand_op<R>(state_, [](ConnState& c, std::uint64_t op, auto h) {
    c.op_established(op, std::move(h));
  });
}

asio::awaitable<TransportResult<Stream>> Connection::open_bi() {
  using R = TransportResult<std::int64_t>;
  // The strand operation yields just the stream id. The Stream built from it shares ownership of
  // the connection state, so it remains usable after this Connection object is gone.
  const R id = co_await strand_op<R>(state_, [](ConnState& c, std::uint64_t op, auto h) { c.op_open_bi(op, std::move(h)); });
  if (!id) co_return std::unexpected(id.error());
  co_return Stream(state_, *id);
}

asio::awaitable<TransportResult<Stream>> Connection::accept_bi() {
  using R = TransportResult<std::int64_t>;
  const R id =
      co_await strand_op<R>(state_, [](ConnState& c, std::uint64_t op, auto h) { c.op_accept_bi(op, std::move(h)); });
  if (!id) co_return std::unexpected(id.error());
  co_return Stream(state_, *id);
}

// The checks run on the calling thread so that a refusal can be returned directly. Success means
// only that the datagram was handed to the strand: the result of the later send is discarded, and
// delivery isn't reported.
TransportResult<void> Connection::send_datagram(std::vector<std::uint8_t> datagram) {
  if (!state_) return refused(Kind::NotConnected, "no connection");
  if (state_->ended()) return refused(Kind::NotConnected, "connection closed");
  const std::uint64_t peer_max = state_->peer_max_datagram();
  // One byte of frame type and up to eight of length precede the payload.
  if (peer_max == 0) return refused(Kind::DatagramRefused, "datagrams unsupported by peer");
  // The 9 is the worst-case header of 1 + 8 bytes. With a peer limit of 1200, a payload of 1191
  // bytes passes (1191 + 9 = 1200) and one of 1192 is refused.
  if (datagram.size() + 9 > peer_max) return refused(Kind::DatagramRefused, "datagram too large");
  asio::dispatch(state_->strand(), [s = state_, d = std::move(datagram)]() mutable { (void)s->op_send_datagram(std::move(d)); });
  return {};
}

asio::awaitable<TransportResult<std::vector<std::uint8_t>>> Connection::recv_datagram() {
  using R = TransportResult<std::vector<std::uint8_t>>;
  co_return co_await strand_op<R>(state_, [](ConnState& c, std::uint64_t op, auto h) {
    c.op_recv_datagram(op, std::move(h));
  });
}

asio::awaitable<CloseInfo> Connection::closed() {
  co_return co_await strand_op<CloseInfo>(state_, [](ConnState& c, std::uint64_t op, auto h) {
    c.op_closed(op, std::move(h));
  });
}

void Connection::close(std::uint64_t code, std::string_view reason) {
  if (!state_) return;
  // The reason is copied into a string because the view may no longer be valid by the time the
  // strand runs the lambda.
  asio::dispatch(state_->strand(), [s = state_, code, r = std::string(reason)] { s->op_close(code, r); });
}

// On a Connection without state, this accessor and the ones after it answer with an empty or
// default value instead of failing.
std::optional<Fingerprint> Connection::peer_fingerprint() const { return state_ ? state_->peer_fp() : std::nullopt; }
std::vector<std::string> Connection::offered_alpn() const {
  return state_ ? state_->offered_alpn() : std::vector<std::string>{};
}
std::string Connection::offered_server_name() const { return state_ ? state_->offered_server_name() : std::string{}; }
OfferedTls Connection::offered_tls() const { return state_ ? state_->offered_tls() : OfferedTls{}; }
PeerTransportParams Connection::peer_transport_params() const {
  return state_ ? state_->peer_params() : PeerTransportParams{};
}
asio::ip::udp::endpoint Connection::remote_endpoint() const { return state_ ? state_->remote() : asio::ip::udp::endpoint{}; }

// ---- ClientEndpoint ----

struct ClientEndpointBuilder {
  // Gives the free function build_client_endpoint a way to the ClientEndpoint constructor that
  // takes a state.
  static ClientEndpoint make(std::shared_ptr<EndpointState> s) { return ClientEndpoint(std::move(s)); }
};

ClientEndpoint::ClientEndpoint(ClientEndpoint&&) noexcept = default;
ClientEndpoint& ClientEndpoint::operator=(ClientEndpoint&& other) noexcept {
  if (this != &other) {
    // The old state is moved into a temporary whose destructor shuts it down. Overwriting state_
    // directly would only drop a reference, and the pending receive would keep the old endpoint
    // and its socket alive.
    ClientEndpoint gone(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

// A moved-from endpoint has no state and does nothing here. Otherwise shutdown is handed to the
// strand, with the lambda keeping the state alive until it has run; the destructor doesn't wait
// for it when called from outside the strand.
ClientEndpoint::~ClientEndpoint() {
  if (!state_) return;
  asio::dispatch(state_->strand(), [s = state_] { s->shutdown(); });
}

TransportResult<BuiltClientEndpoint> build_client_endpoint(asio::any_io_executor executor,
                                                          std::optional<Fingerprint> pin,
                                                          std::optional<IdentityPem> identity,
                                                          const TransportOptions& options) {
  // The slot is shared between the TLS configuration and the caller, who receives it in the result
  // next to the endpoint.
  auto observed = std::make_shared<ObservedSlot>();
  auto tls = detail::TlsConfig::client(pin, observed, identity);
  if (!tls) return std::unexpected(tls.error());
  auto state = std::make_shared<EndpointState>(executor, false, std::move(*tls), options);
  std::error_code ec;
  state->socket_->socket.open(asio::ip::udp::v4(), ec);
  // Port 0 lets the system choose a free port. Each step runs only if the previous one succeeded,
  // so `ec` keeps the first error. local_ is read after the bind because it must hold the chosen
  // port before connect() passes it to a connection.
  if (!ec) state->socket_->socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (!ec) state->socket_->socket.non_blocking(true, ec);
  if (!ec) state->local_ = state->socket_->socket.local_endpoint(ec);
  if (ec) return refused(Kind::Setup, ec.message());
  // Receiving starts last: from here on the pending handler owns a reference to the state, whereas
  // on the error paths above the state is simply released.
  state->start_receiving();
  return BuiltClientEndpoint{ClientEndpointBuilder::make(std::move(state)), std::move(observed)};
}

TransportResult<Connection> ClientEndpoint::connect(const asio::ip::udp::endpoint& remote,
                                                   std::string_view server_name) {
  if (!state_) return refused(Kind::ConnectRefused, "no endpoint");
  if (!remote.address().is_v4() || remote.address().is_unspecified() || remote.port() == 0)
    return refused(Kind::ConnectRefused, "invalid remote address");
  // The exchange is atomic, so of two simultaneous calls only one gets past. The flag isn't
  // cleared again in this function, not even when init_client fails, so an endpoint serves a
  // single connection attempt.
  if (state_->has_client_conn_.exchange(true)) return refused(Kind::ConnectRefused, "the endpoint already has a connection");
  // The state is private until it is handed to the strand below.
  auto conn = std::make_shared<ConnState>(state_->strand_, state_->socket_, state_->tls_, state_, state_->local_, remote,
                                          state_->options_);
  if (auto r = conn->init_client(server_name); !r) return std::unexpected(r.error().with_kind(Kind::ConnectRefused));
  asio::dispatch(state_->strand(), [s = state_, conn] {
    // A shutdown may have run on the strand between the connect() call and this point. Storing and
    // starting the connection then would leave it on a closed socket, so it is abandoned instead.
    if (s->shut_down_) return conn->abandon("endpoint closed");
    s->client_conn_ = conn;
    conn->start();
  });
  // Returned without waiting for the handshake; the caller awaits established() to learn how it
  // went.
  return Connection(conn);
}

asio::awaitable<void> ClientEndpoint::wait_idle(std::chrono::milliseconds max) {
  using namespace asio::experimental::awaitable_operators;
  // The local copy keeps the endpoint state alive across the suspension, even if the
  // ClientEndpoint is moved or destroyed while waiting.
  auto state = state_;
  if (!state) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, max);
  // Whichever side finishes first cancels the other. When the timer wins, cancellation reaches
  // EndpointState::cancel, which removes the idle waiter and completes it with false. as_tuple
  // makes the timer's own cancellation an ordinary value rather than an exception. The result is
  // dropped, so the caller can't tell idleness from a timeout.
  co_await (strand_op<bool>(state,
                            [](EndpointState& e, std::uint64_t op, auto h) {
                              // The check and the push run in one strand step, so the last
                              // connection can't close between them and leave the waiter without a
                              // wake-up.
                              if (e.idle() || e.shut_down_) {
                                detail::finish(asio::any_completion_handler<void(bool)>(std::move(h)), true,
                                               e.strand_.get_inner_executor());
                              } else {
                                e.idle_waiters_.push(op, std::move(h), e.strand_.get_inner_executor());
                              }
                            }) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

asio::ip::udp::endpoint ClientEndpoint::local_endpoint() const {
  return state_ ? state_->local_ : asio::ip::udp::endpoint{};
}

// ---- ServerEndpoint ----

ServerEndpoint::ServerEndpoint(ServerEndpoint&&) noexcept = default;
ServerEndpoint& ServerEndpoint::operator=(ServerEndpoint&& other) noexcept {
  if (this != &other) {
    // As for the client, the replaced endpoint is shut down through the temporary's destructor, so
    // its socket doesn't stay open behind the pending receive.
    ServerEndpoint gone(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}
ServerEndpoint::~ServerEndpoint() { shutdown(); }

// May be called before destruction and more than once, since the endpoint ignores repeats. state_
// is kept, so a later accept() still works and returns no connection.
void ServerEndpoint::shutdown() {
  if (!state_) return;
  asio::dispatch(state_->strand(), [s = state_] { s->shutdown(); });
}

TransportResult<ServerEndpoint> ServerEndpoint::listen(asio::any_io_executor executor,
                                                      const asio::ip::udp::endpoint& local, IdentityPem identity,
                                                      const TransportOptions& options, bool unchecked_key) {
  auto tls = detail::TlsConfig::server(identity, unchecked_key);
  if (!tls) return std::unexpected(tls.error());
  auto state = std::make_shared<EndpointState>(executor, true, std::move(*tls), options);
  std::error_code ec;
  // The protocol comes from the requested address, so a server can listen on IPv4 or IPv6. If port
  // 0 was requested, local_endpoint() reports the port the system chose.
  state->socket_->socket.open(local.protocol(), ec);
  if (!ec) state->socket_->socket.bind(local, ec);
  if (!ec) state->socket_->socket.non_blocking(true, ec);
  if (!ec) state->local_ = state->socket_->socket.local_endpoint(ec);
  if (ec) return refused(Kind::Setup, ec.message());
  state->start_receiving();
  return ServerEndpoint(std::move(state));
}

asio::awaitable<std::optional<Connection>> ServerEndpoint::accept() {
  using R = std::optional<std::shared_ptr<ConnState>>;
  const R c = co_await strand_op<R>(state_, [](EndpointState& e, std::uint64_t op, auto h) {
    asio::any_completion_handler<void(R)> handler(std::move(h));
    const auto ex = e.strand_.get_inner_executor();
    // Queued connections are served oldest first, before the shutdown test. Shutdown empties the
    // queue, so afterwards this falls through to the empty result instead of waiting for a
    // connection that can't arrive.
    if (!e.accepted_.empty()) {
      auto conn = e.accepted_.front();
      e.accepted_.pop_front();
      return detail::finish(std::move(handler), R(std::move(conn)), ex);
    }
    if (e.shut_down_) return detail::finish(std::move(handler), R(), ex);
    e.accept_waiters_.push(op, std::move(handler), ex);
  });
  // No value means that the endpoint was shut down or that this call was cancelled.
  if (!c) co_return std::nullopt;
  co_return Connection(*c);
}

asio::awaitable<std::optional<ServerEndpoint::FailedHandshake>> ServerEndpoint::next_failed_handshake() {
  using R = std::optional<FailedHandshake>;
  // Works like accept(), but on the queue that on_handshake_failed fills: stored records come
  // first, then the shutdown test, then waiting. Failures are kept until read, so one that
  // happened before this call is still reported.
  co_return co_await strand_op<R>(state_, [](EndpointState& e, std::uint64_t op, auto h) {
    asio::any_completion_handler<void(R)> handler(std::move(h));
    const auto ex = e.strand_.get_inner_executor();
    if (!e.failed_.empty()) {
      auto f = std::move(e.failed_.front());
      e.failed_.pop_front();
      return detail::finish(std::move(handler), R(std::move(f)), ex);
    }
    if (e.shut_down_) return detail::finish(std::move(handler), R(), ex);
    e.failed_waiters_.push(op, std::move(handler), ex);
  });
}

asio::ip::udp::endpoint ServerEndpoint::local_endpoint() const {
  return state_ ? state_->local_ : asio::ip::udp::endpoint{};
}

}  // namespace lumivar::core::quic
