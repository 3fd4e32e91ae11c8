// Packets in, the connection's timer, and its closing: how a connection
// ends (the peer's close, our own failure or close, silence, a reset) and
// the closing and draining periods that follow.

#include <ngtcp2/ngtcp2_crypto.h>

#include <format>

#include "core/quic/conn_state.h"
#include "core/support/log.h"

namespace lumivar::core::quic::detail {
namespace {

constexpr std::string_view kLog = "lumivar_core::quic";
constexpr std::uint8_t kAlertNoApplicationProtocol = 120;
constexpr std::uint64_t kTlsAlertCodes = 0xff;

using Kind = TransportError::Kind;

bool is_tls_alert(std::uint64_t error_code) {
  return error_code >= NGTCP2_CRYPTO_ERROR && error_code <= NGTCP2_CRYPTO_ERROR + kTlsAlertCodes;
}

Kind alert_kind(std::uint8_t alert) {
  return alert == kAlertNoApplicationProtocol ? Kind::AlpnRefused : Kind::TlsAlert;
}

// The peer's CONNECTION_CLOSE.
TransportError peer_close(const ngtcp2_ccerr& err) {
  std::string reason(reinterpret_cast<const char*>(err.reason), err.reasonlen);
  Kind kind;
  std::string text;
  if (err.type == NGTCP2_CCERR_TYPE_APPLICATION) {
    kind = Kind::ClosedByPeer;
    text = std::format("closed by peer: application error {}", err.error_code);
  } else if (is_tls_alert(err.error_code)) {
    const auto alert = static_cast<std::uint8_t>(err.error_code & kTlsAlertCodes);
    kind = alert_kind(alert);
    text = std::format("aborted by peer: TLS {}", alert_text(alert));
  } else {
    kind = Kind::AbortedByPeer;
    text = std::format("aborted by peer: transport error {:#x}", err.error_code);
  }
  if (!reason.empty()) text += ": " + reason;
  return TransportError(kind, std::move(text), err.error_code, std::move(reason));
}

}  // namespace

TransportError ConnState::failure(TransportError error) const {
  return pin_refused_ ? error.with_kind(Kind::CertificateRefused) : error;
}

CloseInfo ConnState::close_info() const {
  return CloseInfo{close_origin_, close_error_->code(), close_error_->reason(), close_error_->description()};
}

void ConnState::on_packet(std::span<const std::uint8_t> packet, const udp::endpoint& from) {
  if (from != remote_) return;
  switch (phase_) {
    case Phase::Closed:
    case Phase::Draining:
      return;
    case Phase::Closing:
      // The peer has not seen our close yet.
      if (!close_packet_.empty()) socket_->send(remote_, close_packet_);
      return;
    default:
      break;
  }
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi, packet.data(), packet.size(), now_ts());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING) {
      const ngtcp2_ccerr* err = ngtcp2_conn_get_ccerr(conn_);
      const auto origin = err->type == NGTCP2_CCERR_TYPE_APPLICATION ? CloseInfo::Origin::PeerApplication
                                                                     : CloseInfo::Origin::PeerTransport;
      enter_closed_state(Phase::Draining, origin, peer_close(*err));
    } else if (rv == NGTCP2_ERR_DROP_CONN) {
      enter_closed_state(Phase::Closed, CloseInfo::Origin::Reset, TransportError(Kind::Dropped, "connection dropped"));
    } else if (rv == NGTCP2_ERR_CRYPTO || (rv == NGTCP2_ERR_CALLBACK_FAILURE && alpn_refused_)) {
      fail_tls();
    } else {
      fail_local(rv);
    }
    return;
  }
  last_rx_ts_ = now_ts();
  flush();
}

void ConnState::fail_tls() {
  const std::uint8_t alert = alpn_refused_ ? kAlertNoApplicationProtocol : ngtcp2_conn_get_tls_alert(conn_);
  ngtcp2_ccerr err;
  ngtcp2_ccerr_default(&err);
  ngtcp2_ccerr_set_tls_alert(&err, alert, nullptr, 0);
  send_close(err, CloseInfo::Origin::LocalError,
             TransportError(alert_kind(alert), "TLS handshake failed: " + alert_text(alert), NGTCP2_CRYPTO_ERROR | alert));
}

void ConnState::fail_local(int liberr) {
  ngtcp2_ccerr err;
  ngtcp2_ccerr_default(&err);
  ngtcp2_ccerr_set_liberr(&err, liberr, nullptr, 0);
  send_close(err, CloseInfo::Origin::LocalError,
             TransportError(Kind::ProtocolError, std::format("transport error: {}", ngtcp2_strerror(liberr)),
                            err.error_code));
}

void ConnState::send_close(const ngtcp2_ccerr& err, CloseInfo::Origin origin, TransportError error) {
  if (phase_ != Phase::Handshaking && phase_ != Phase::Established) return;
  std::array<std::uint8_t, kMaxUdpPayload> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &err, now_ts());
  if (n > 0) {
    close_packet_.assign(buf.data(), buf.data() + n);
    socket_->send(remote_, close_packet_);
    enter_closed_state(Phase::Closing, origin, std::move(error));
  } else {
    enter_closed_state(Phase::Closed, origin, std::move(error));
  }
}

void ConnState::enter_closed_state(Phase phase, CloseInfo::Origin origin, TransportError error) {
  const bool was_handshaking = phase_ == Phase::Handshaking;
  phase_ = phase;
  ended_.store(true);
  close_origin_ = origin;
  close_error_ = failure(std::move(error));
  const TransportError& failed = *close_error_;
  log::debug(kLog, "connection closed", log::field("reason", failed.description()));

  established_waiters_.complete_all(std::unexpected(failed), executor());
  open_waiters_.complete_all(std::unexpected(failed), executor());
  accept_waiters_.complete_all(std::unexpected(failed), executor());
  dgram_waiters_.complete_all(std::unexpected(failed), executor());
  for (auto& [id, s] : streams_) deliver_reads(id, s);
  complete_writes();
  closed_waiters_.complete_all(close_info(), executor());
  if (was_handshaking) {
    if (auto ep = endpoint_.lock()) ep->on_handshake_failed(shared_from_this(), failed.description());
  }

  if (phase == Phase::Closed) {
    finish_closing();
  } else {
    // Closing and draining last three PTOs (RFC 9000 10.2).
    closing_deadline_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn_);
    arm_timer();
  }
}

void ConnState::finish_closing() {
  phase_ = Phase::Closed;
  timer_.cancel();
  if (auto ep = endpoint_.lock()) ep->on_conn_closed(*this);
}

void ConnState::abandon(std::string description) {
  if (phase_ == Phase::Closed) return;
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
    finish_closing();
    return;
  }
  enter_closed_state(Phase::Closed, CloseInfo::Origin::Reset, TransportError(Kind::Dropped, std::move(description)));
}

void ConnState::arm_timer() {
  if (phase_ == Phase::Closed) return;
  const bool closing = phase_ == Phase::Closing || phase_ == Phase::Draining;
  const ngtcp2_tstamp expiry =
      closing ? closing_deadline_ : std::min(ngtcp2_conn_get_expiry(conn_), silence_deadline());
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  const ngtcp2_tstamp now = now_ts();
  timer_.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
  timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
    if (!ec) self->on_timer();
  });
}

void ConnState::on_timer() {
  if (phase_ == Phase::Closed) return;
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
    if (now_ts() >= closing_deadline_) {
      finish_closing();
    } else {
      arm_timer();
    }
    return;
  }
  const int rv = now_ts() >= silence_deadline() ? NGTCP2_ERR_IDLE_CLOSE : ngtcp2_conn_handle_expiry(conn_, now_ts());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    enter_closed_state(Phase::Closed, CloseInfo::Origin::IdleTimeout, TransportError(Kind::IdleTimeout, "timed out"));
    return;
  }
  if (rv != 0) {
    fail_local(rv);
    return;
  }
  flush();
}

}  // namespace lumivar::core::quic::detail
