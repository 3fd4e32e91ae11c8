// The certificate check of both roles, the ClientHello the server role
// records, and what the handshake learned about the peer.

#include "core/quic/client_hello.h"
#include "core/quic/conn_state.h"

namespace lumivar::core::quic::detail {

// The session pointer must be the ngtcp2_crypto_conn_ref whose user_data is the ConnState. Without
// it there is nobody to ask, so the handshake is refused.
int verify_peer_certificate(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  if (ref == nullptr || ref->user_data == nullptr) return GNUTLS_E_CERTIFICATE_ERROR;
  return static_cast<ConnState*>(ref->user_data)->on_peer_certificate(session);
}

// Returns 0 whatever the message held, so recording the offer never stops a handshake.
int client_hello_hook(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t* msg) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  static_cast<ConnState*>(ref->user_data)->on_client_hello({msg->data, msg->size});
  return 0;
}

int ConnState::on_peer_certificate(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* certs = nullptr;
  // With any other certificate type certs stays null, which a client refuses below and a server
  // leaves unrecorded.
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) == GNUTLS_CRT_X509) {
    certs = gnutls_certificate_get_peers(session, &count);
  }
  if (tls_->is_server()) {
    // The client's certificate is recorded, never judged.
    if (certs != nullptr && count > 0) {
      std::lock_guard lock(info_mutex_);
      peer_fp_ = sha256({certs[0].data, certs[0].size});
    }
    return 0;
  }
  // Every path that does not positively accept refuses.
  if (certs == nullptr || count == 0 || !tls_->verifier()) return GNUTLS_E_CERTIFICATE_ERROR;
  const std::span<const std::uint8_t> der(certs[0].data, certs[0].size);
  {
    // The fingerprint is stored before the verdict, so a refused certificate can still be
    // reported. The block releases the mutex before the verifier runs.
    std::lock_guard lock(info_mutex_);
    peer_fp_ = sha256(der);
  }
  if (!tls_->verifier()->accept(der)) {
    // Tells a certificate the verifier turned down from a missing certificate or verifier, which
    // returns the same error.
    pin_refused_ = true;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

void ConnState::on_client_hello(std::span<const std::uint8_t> body) {
  // Parsing happens before the lock, which then covers only the three moves.
  ClientHelloOffer offer = parse_client_hello(body);
  std::lock_guard lock(info_mutex_);
  offered_alpn_ = std::move(offer.alpn);
  offered_server_name_ = std::move(offer.server_name);
  offered_tls_ = std::move(offer.tls);
}

// This and the getters below return copies made under info_mutex_, so callers must not already
// hold it.
PeerTransportParams ConnState::peer_params() const {
  std::lock_guard lock(info_mutex_);
  return peer_params_;
}

OfferedTls ConnState::offered_tls() const {
  std::lock_guard lock(info_mutex_);
  return offered_tls_;
}

// Empty until a peer certificate has been seen.
std::optional<Fingerprint> ConnState::peer_fp() const {
  std::lock_guard lock(info_mutex_);
  return peer_fp_;
}

std::vector<std::string> ConnState::offered_alpn() const {
  std::lock_guard lock(info_mutex_);
  return offered_alpn_;
}

std::string ConnState::offered_server_name() const {
  std::lock_guard lock(info_mutex_);
  return offered_server_name_;
}

}  // namespace lumivar::core::quic::detail
