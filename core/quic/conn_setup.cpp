// A connection's construction: ngtcp2's settings and transport parameters,
// and the GnuTLS session it runs its handshake with, for both roles.

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <format>

#include "core/quic/conn_state.h"
#include "core/support/log.h"

namespace lumivar::core::quic::detail {

namespace {

constexpr std::string_view kLog = "lumivar_core::quic";
constexpr std::uint64_t kMaxDatagramFrameSize = 65535;
constexpr std::size_t kCidLen = 16;
const std::uint16_t kPmtudProbes[] = {1452, 1390, 1280};

void ngtcp2_log(void*, const char* format, ...) {
  char line[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  log::emit(log::Level::Trace, "ngtcp2", line);
}

ngtcp2_duration to_ns(std::chrono::milliseconds ms) {
  return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

void copy_addr(ngtcp2_sockaddr_union& out, const udp::endpoint& ep) { std::memcpy(&out, ep.data(), ep.size()); }

ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnState*>(ref->user_data)->conn(); }

TransportError setup_failure(std::string text) { return TransportError(TransportError::Kind::Setup, std::move(text)); }

}  // namespace

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void random_bytes(std::uint8_t* dest, std::size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) log::fatal(kLog, "random source failed");
}

std::string alert_text(std::uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return std::format("{} (alert {})", name ? name : "unknown alert", alert);
}

ConnState::ConnState(Strand strand, std::shared_ptr<SocketBox> socket, std::shared_ptr<TlsConfig> tls,
                     std::weak_ptr<EndpointState> endpoint, udp::endpoint local, udp::endpoint remote,
                     const TransportOptions& options)
    : strand_(std::move(strand)),
      socket_(std::move(socket)),
      tls_(std::move(tls)),
      endpoint_(std::move(endpoint)),
      local_(local),
      remote_(remote),
      options_(options),
      timer_(strand_),
      last_rx_ts_(now_ts()) {
  copy_addr(local_sa_, local_);
  copy_addr(remote_sa_, remote_);
  path_.local = ngtcp2_addr{&local_sa_.sa, static_cast<ngtcp2_socklen>(local_.size())};
  path_.remote = ngtcp2_addr{&remote_sa_.sa, static_cast<ngtcp2_socklen>(remote_.size())};
}

ConnState::~ConnState() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (session_) gnutls_deinit(session_);
}

// Transport settings. ngtcp2 has no knob for some of what the connection
// promises, and this layer keeps those itself: the datagram receive and send
// buffers (oldest dropped first), the send window (write_all waits) and the
// silence rule of silence_deadline(). Fixed inside ngtcp2 and matching what
// we want: loss detection after 3 packets or 9/8 RTT, a 1200-byte minimum
// and initial MTU, an initial congestion window of 10 x 1200 bytes. Not
// available at all: re-probing the path MTU on a timer, and a limit of our
// own on buffered handshake data.
void ConnState::setup_common(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.initial_rtt = to_ns(options_.initial_rtt);
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.max_tx_udp_payload_size = kMaxUdpPayload;
  settings.max_stream_window = options_.stream_receive_window;
  settings.pmtud_probes = kPmtudProbes;
  settings.pmtud_probeslen = std::size(kPmtudProbes);
  if (log::enabled(log::Level::Trace, "ngtcp2")) settings.log_printf = ngtcp2_log;

  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = options_.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = options_.stream_receive_window;
  params.initial_max_stream_data_uni = options_.stream_receive_window;
  params.initial_max_data = NGTCP2_MAX_VARINT;  // no connection-level limit
  params.initial_max_streams_bidi = options_.max_bidi_streams;
  params.initial_max_streams_uni = options_.max_uni_streams;
  params.max_idle_timeout = to_ns(options_.idle_timeout);
  // Without this parameter the peer may send no datagram at all.
  params.max_datagram_frame_size = kMaxDatagramFrameSize;
}

TransportResult<void> ConnState::setup_tls(std::string_view server_name) {
  const bool server = tls_->is_server();
  const unsigned flags = server ? (GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA)
                                // Offer our certificate even when the server names no
                                // acceptable issuers (it accepts any certificate).
                                : (GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_FORCE_CLIENT_CERT);
  if (int rv = gnutls_init(&session_, flags); rv < 0) return std::unexpected(setup_failure(gnutls_strerror(rv)));
  if (int rv = gnutls_priority_set(session_, tls_->priority()); rv < 0)
    return std::unexpected(setup_failure(gnutls_strerror(rv)));
  const int crv = server ? ngtcp2_crypto_gnutls_configure_server_session(session_)
                         : ngtcp2_crypto_gnutls_configure_client_session(session_);
  if (crv != 0) return std::unexpected(setup_failure("cannot configure the TLS session for QUIC"));
  if (int rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, tls_->credentials()); rv < 0)
    return std::unexpected(setup_failure(gnutls_strerror(rv)));
  conn_ref_.get_conn = get_conn_cb;
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(session_, &conn_ref_);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                      static_cast<unsigned>(kAlpn.size())};
  if (int rv = gnutls_alpn_set_protocols(session_, &alpn, 1, server ? GNUTLS_ALPN_MANDATORY : 0); rv < 0)
    return std::unexpected(setup_failure(gnutls_strerror(rv)));
  if (server) {
    gnutls_certificate_server_set_request(session_, GNUTLS_CERT_REQUEST);
    gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE, client_hello_hook);
  } else if (int rv = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
             rv < 0) {
    return std::unexpected(setup_failure(gnutls_strerror(rv)));
  }
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  if (options_.keep_alive.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn_, to_ns(options_.keep_alive));
  return {};
}

TransportResult<void> ConnState::init_client(std::string_view server_name) {
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  setup_common(settings, params);
  ngtcp2_callbacks cb;
  fill_callbacks(cb, false);
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  random_bytes(dcid.data, kCidLen);
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                      nullptr, this);
      rv != 0) {
    conn_ = nullptr;
    return std::unexpected(setup_failure(ngtcp2_strerror(rv)));
  }
  return setup_tls(server_name);
}

TransportResult<void> ConnState::init_server(const ngtcp2_pkt_hd& hd) {
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  setup_common(settings, params);
  params.original_dcid = hd.dcid;
  params.original_dcid_present = 1;
  ngtcp2_callbacks cb;
  fill_callbacks(cb, true);
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path_, hd.version, &cb, &settings, &params, nullptr,
                                      this);
      rv != 0) {
    conn_ = nullptr;
    return std::unexpected(setup_failure(ngtcp2_strerror(rv)));
  }
  return setup_tls({});
}

void ConnState::start() { flush(); }

}  // namespace lumivar::core::quic::detail
