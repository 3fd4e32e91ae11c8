// One QUIC connection driven on its endpoint's strand: packets in, timers,
// packets out, and the application's streams and datagrams.

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstdarg>
#include <cstdio>

#include <algorithm>
#include <array>
#include <cstring>
#include <format>

#include "core/quic/conn_state.h"
#include "core/support/log.h"

namespace lumivar::core::quic::detail {

namespace {

constexpr std::string_view kLog = "lumivar_core::quic";
// Also the size of the packet buffers in flush() and send_close(), so any packet ngtcp2 builds
// under this cap fits. Keep it at least as large as the biggest entry of kPmtudProbes.
constexpr std::size_t kMaxUdpPayload = 1452;
constexpr std::uint64_t kMaxDatagramFrameSize = 65535;
constexpr std::size_t kCidLen = 16;
constexpr std::uint8_t kAlertNoApplicationProtocol = 120;
// ngtcp2 probes these sizes in array order, so the largest comes first; it equals kMaxUdpPayload.
const std::uint16_t kPmtudProbes[] = {1452, 1390, 1280};

// user_data is the `this` that init_client() and init_server() hand to ngtcp2 when they create the
// connection, so the cast must stay in step with those two calls.
ConnState* self_of(void* user_data) { return static_cast<ConnState*>(user_data); }

// Returns nothing because ngtcp2's rand callback has no way to report failure; a failing random
// source goes to log::fatal instead.
void random_bytes(std::uint8_t* dest, std::size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, dest, len) != 0) log::fatal(kLog, "random source failed");
}

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

// ngtcp2 picks the length of the connection ID, but the reset token has a fixed size. Both are
// plain random bytes, so neither can be derived from the other.
int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
  random_bytes(cid->data, cidlen);
  cid->datalen = cidlen;
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

// vsnprintf bounds the output: a line longer than 511 characters is cut, and the buffer stays
// null-terminated.
void ngtcp2_log(void*, const char* format, ...) {
  char line[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  log::emit(log::Level::Trace, "ngtcp2", line);
}

// GnuTLS returns null for an alert number it has no name for, and formatting a null string would
// be undefined, hence the fallback text.
std::string alert_text(std::uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return std::format("{} (alert {})", name ? name : "unknown alert", alert);
}

// Turns the peer's close frame into the text that later operations fail with. QUIC carries a TLS
// alert in the low byte of a crypto error, so code 0x178 falls in the range 0x100 to 0x1ff, and
// 0x178 & 0xff gives alert 120. The peer's reason phrase is appended when there is one.
std::string peer_close_text(const ngtcp2_ccerr& err) {
  const std::string reason(reinterpret_cast<const char*>(err.reason), err.reasonlen);
  std::string text;
  if (err.type == NGTCP2_CCERR_TYPE_APPLICATION) {
    text = std::format("closed by peer: application error {}", err.error_code);
  } else if (err.error_code >= NGTCP2_CRYPTO_ERROR && err.error_code <= NGTCP2_CRYPTO_ERROR + 0xff) {
    text = std::format("aborted by peer: TLS {}", alert_text(static_cast<std::uint8_t>(err.error_code & 0xff)));
  } else {
    text = std::format("aborted by peer: transport error {:#x}", err.error_code);
  }
  if (!reason.empty()) text += ": " + reason;
  return text;
}

// ngtcp2 trampolines.
int hs_completed_cb(ngtcp2_conn*, void* ud) { return self_of(ud)->cb_handshake_completed(); }
int recv_stream_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                   std::size_t len, void* ud, void*) {
  return self_of(ud)->cb_recv_stream_data(flags, id, data, len);
}
int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud, void*) {
  return self_of(ud)->cb_acked(id, offset, len);
}
int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* ud) { return self_of(ud)->cb_stream_open(id); }
int stream_close_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code, void* ud, void*) {
  return self_of(ud)->cb_stream_close(flags, id, code);
}
int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
  return self_of(ud)->cb_stream_reset(id, code);
}
int stop_sending_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* ud, void*) {
  return self_of(ud)->cb_stop_sending(id, code);
}
int recv_dgram_cb(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* ud) {
  return self_of(ud)->cb_recv_datagram(data, len);
}
int extend_streams_cb(ngtcp2_conn*, std::uint64_t, void* ud) { return self_of(ud)->cb_extend_streams(); }
int extend_stream_data_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  return self_of(ud)->cb_extend_stream_data(id);
}

// Lets the ngtcp2 crypto helpers, which start from the TLS session pointer, get back to the QUIC
// connection. The ref is the conn_ref_ member filled in setup_tls().
ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnState*>(ref->user_data)->conn(); }

// Installed as a pre-hook, so it sees the ClientHello before GnuTLS processes it. It records what
// was offered and returns 0, which lets the handshake carry on whatever the hello contains.
int client_hello_hook(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t* msg) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  static_cast<ConnState*>(ref->user_data)->on_client_hello({msg->data, msg->size});
  return 0;
}

void fill_callbacks(ngtcp2_callbacks& cb, bool server) {
  // Slots left null count as absent for ngtcp2, so the struct must be cleared before the
  // assignments below.
  std::memset(&cb, 0, sizeof cb);
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    // A client derives its Initial keys itself and may be told to retry; a server derives its keys
    // from the client's first packet, so the two roles need different entry callbacks.
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = new_cid_cb;
  cb.handshake_completed = hs_completed_cb;
  cb.recv_stream_data = recv_stream_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.stream_stop_sending = stop_sending_cb;
  cb.recv_datagram = recv_dgram_cb;
  // Locally opened streams are bidirectional here, so just the bidirectional limit needs a
  // callback to wake waiting opens.
  cb.extend_max_local_streams_bidi = extend_streams_cb;
  cb.extend_max_stream_data = extend_stream_data_cb;
}

// ngtcp2 counts in nanoseconds: 25 ms becomes 25,000,000. The value must not be negative, since
// the cast to an unsigned type would turn it into a huge duration.
ngtcp2_duration to_ns(std::chrono::milliseconds ms) {
  return static_cast<ngtcp2_duration>(ms.count()) * NGTCP2_MILLISECONDS;
}

// Copies just the bytes of the endpoint's own address family; the union has room for both IPv4 and
// IPv6 forms.
void copy_addr(ngtcp2_sockaddr_union& out, const udp::endpoint& ep) {
  std::memcpy(&out, ep.data(), ep.size());
}

const std::string kCancelled = "operation cancelled";

}  // namespace

// The single clock behind ngtcp2's timestamps, the silence rule and the closing deadline. It is
// monotonic, so a change of wall-clock time cannot fire or delay timers, and values from another
// clock must not be mixed with it.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// GnuTLS gives the callback just the session, so the connection is reached through the pointer
// stored in setup_tls(). A session without that pointer is refused rather than accepted unchecked.
int verify_peer_certificate(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  if (ref == nullptr || ref->user_data == nullptr) return GNUTLS_E_CERTIFICATE_ERROR;
  return static_cast<ConnState*>(ref->user_data)->on_peer_certificate(session);
}

void SocketBox::send(const udp::endpoint& to, std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  // A full socket buffer or a transient error loses the packet; QUIC's loss
  // recovery resends what mattered.
  socket.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
}

// last_rx_ts_ starts at construction time, so a peer that has not answered yet is measured from
// here and not from zero.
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
  // path_ holds pointers into local_sa_ and remote_sa_, not copies. The object must therefore stay
  // at one address for as long as path_ is used.
  path_.local = ngtcp2_addr{&local_sa_.sa, static_cast<ngtcp2_socklen>(local_.size())};
  path_.remote = ngtcp2_addr{&remote_sa_.sa, static_cast<ngtcp2_socklen>(remote_.size())};
}

ConnState::~ConnState() {
  // The connection goes first because ngtcp2 holds the TLS session as its native handle. Either
  // pointer may still be null when initialisation stopped early.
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
  // The defaults overwrite the whole struct, so they must come before the individual settings. The
  // same holds for the transport parameters below, and for anything a caller adds after this
  // function.
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.initial_rtt = to_ns(options_.initial_rtt);
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.max_tx_udp_payload_size = kMaxUdpPayload;
  // The cap on window auto-tuning equals the initial window, so a stream's receive window stays at
  // the configured size instead of growing.
  settings.max_stream_window = options_.stream_receive_window;
  settings.pmtud_probes = kPmtudProbes;
  settings.pmtud_probeslen = std::size(kPmtudProbes);
  // Decided once, when the connection is created: without trace logging ngtcp2 skips formatting
  // its log lines, and a later change of log level does not reach an existing connection.
  if (log::enabled(log::Level::Trace, "ngtcp2")) settings.log_printf = ngtcp2_log;

  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = options_.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = options_.stream_receive_window;
  params.initial_max_stream_data_uni = options_.stream_receive_window;
  // Reads and discards give back credit for the stream but not for the connection. With a smaller
  // value here, the peer would stall for good once it had sent that many bytes in total, unless
  // connection credit were extended as well.
  params.initial_max_data = NGTCP2_MAX_VARINT;  // no connection-level limit
  params.initial_max_streams_bidi = options_.max_bidi_streams;
  params.initial_max_streams_uni = options_.max_uni_streams;
  params.max_idle_timeout = to_ns(options_.idle_timeout);
  // Without this parameter the peer may send no datagram at all.
  params.max_datagram_frame_size = kMaxDatagramFrameSize;
}

// Needs conn_ to exist already, because it attaches the session to it at the end. On an error
// return session_ may be partly configured; the destructor releases it. server_name matters for
// the client role alone.
std::expected<void, std::string> ConnState::setup_tls(std::string_view server_name) {
  const bool server = tls_->is_server();
  // QUIC does not use the TLS EndOfEarlyData message, so both roles switch it off.
  const unsigned flags = server ? (GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA)
                                // Offer our certificate even when the server names no
                                // acceptable issuers (it accepts any certificate).
                                : (GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_FORCE_CLIENT_CERT);
  if (int rv = gnutls_init(&session_, flags); rv < 0) return std::unexpected(gnutls_strerror(rv));
  if (int rv = gnutls_priority_set(session_, tls_->priority()); rv < 0) return std::unexpected(gnutls_strerror(rv));
  // Routes handshake messages and traffic secrets through ngtcp2 instead of TLS records. Without
  // it the session would try to talk over a transport of its own.
  const int crv = server ? ngtcp2_crypto_gnutls_configure_server_session(session_)
                         : ngtcp2_crypto_gnutls_configure_client_session(session_);
  if (crv != 0) return std::unexpected("cannot configure the TLS session for QUIC");
  if (int rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, tls_->credentials()); rv < 0)
    return std::unexpected(gnutls_strerror(rv));
  // The session stores the address of conn_ref_, which is why it is a member and not a local. It
  // must be set before the handshake runs, since the certificate callback and the ClientHello hook
  // both start from it.
  conn_ref_.get_conn = get_conn_cb;
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(session_, &conn_ref_);
  // The const_cast just satisfies GnuTLS's non-const struct; the protocol name is not modified. A
  // server aborts the handshake when nothing matches, while a client gets no such flag and relies
  // on the check in cb_handshake_completed().
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                      static_cast<unsigned>(kAlpn.size())};
  if (int rv = gnutls_alpn_set_protocols(session_, &alpn, 1, server ? GNUTLS_ALPN_MANDATORY : 0); rv < 0)
    return std::unexpected(gnutls_strerror(rv));
  if (server) {
    // Requests a client certificate without requiring one, so a client that sends none can still
    // complete the handshake.
    gnutls_certificate_server_set_request(session_, GNUTLS_CERT_REQUEST);
    gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE, client_hello_hook);
  } else if (int rv = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
             rv < 0) {
    return std::unexpected(gnutls_strerror(rv));
  }
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  // A keep-alive of zero leaves ngtcp2's default in place, which sends no keep-alive packets.
  if (options_.keep_alive.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn_, to_ns(options_.keep_alive));
  return {};
}

// Creates the connection before the TLS session because setup_tls() attaches one to the other.
// Nothing is sent until start().
std::expected<void, std::string> ConnState::init_client(std::string_view server_name) {
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  setup_common(settings, params);
  ngtcp2_callbacks cb;
  fill_callbacks(cb, false);
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  // A client has to invent the first destination ID, since it does not know one chosen by the
  // server yet. It also feeds the derivation of the Initial keys.
  random_bytes(dcid.data, kCidLen);
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                      nullptr, this);
      rv != 0) {
    // Keeps the destructor from deleting a connection that was not created.
    conn_ = nullptr;
    return std::unexpected(ngtcp2_strerror(rv));
  }
  return setup_tls(server_name);
}

// hd is the header of the client's first packet. Its source ID becomes the ID this side sends to,
// and its version is taken over as it is.
std::expected<void, std::string> ConnState::init_server(const ngtcp2_pkt_hd& hd) {
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  setup_common(settings, params);
  // Must follow setup_common(), which resets params. QUIC obliges the server to return the
  // client's first destination ID in its transport parameters, and the client fails the handshake
  // if it is absent or different.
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
    return std::unexpected(ngtcp2_strerror(rv));
  }
  return setup_tls({});
}

// Kept apart from initialisation because flush() ends in arm_timer(), which calls
// shared_from_this(). The object must already be owned by a shared_ptr. For a client this first
// flush sends the opening handshake packet.
void ConnState::start() { flush(); }

// ---- TLS callbacks ----

int ConnState::on_peer_certificate(gnutls_session_t session) {
  unsigned count = 0;
  const gnutls_datum_t* certs = nullptr;
  // GnuTLS can also negotiate raw public keys. Anything other than X.509 leaves certs null, which
  // a client then treats like a missing certificate.
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) == GNUTLS_CRT_X509) {
    certs = gnutls_certificate_get_peers(session, &count);
  }
  if (tls_->is_server()) {
    // The client's certificate is recorded, never judged.
    if (certs != nullptr && count > 0) {
      std::lock_guard lock(info_mutex_);
      // Entry 0 is the peer's own certificate; further entries would be its issuers.
      peer_fp_ = sha256_fingerprint({certs[0].data, certs[0].size});
    }
    return 0;
  }
  // Every path that does not positively accept refuses.
  if (certs == nullptr || count == 0 || !tls_->verifier()) {
    // Set on both refusal paths so that a refusal can be told apart from other TLS failures.
    certificate_refused_ = true;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  const std::span<const std::uint8_t> der(certs[0].data, certs[0].size);
  {
    // The fingerprint is stored before the verdict, so peer_fp() also reports a certificate that
    // is then refused. The scope ends before accept() runs, so the verifier is not called with
    // info_mutex_ held.
    std::lock_guard lock(info_mutex_);
    peer_fp_ = sha256_fingerprint(der);
  }
  if (!tls_->verifier()->accept(der)) {
    certificate_refused_ = true;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

namespace {
// Does no bounds check: callers must ensure that at + 1 is inside the span. Bytes 13 01 (hex) give
// 0x1301.
std::uint16_t be16(std::span<const std::uint8_t> d, std::size_t at) {
  return static_cast<std::uint16_t>((std::uint16_t{d[at]} << 8) | d[at + 1]);
}
// A list of 16-bit code points behind a length prefix of `prefix` bytes.
std::vector<std::uint16_t> u16_list(std::span<const std::uint8_t> d, std::size_t prefix) {
  std::vector<std::uint16_t> out;
  // Covers the read of the prefix itself, so empty input gives an empty list.
  if (d.size() < prefix) return out;
  const std::size_t len = prefix == 1 ? d[0] : be16(d, 0);
  // Stops at whichever ends first, the stated length or the real data, and ignores an odd last
  // byte. With a prefix of 2, the hex bytes 00 04 13 01 13 02 give a length of 4, reads at offsets
  // 2 and 4, and the list 0x1301, 0x1302.
  for (std::size_t at = prefix; at + 1 < prefix + len && at + 1 < d.size(); at += 2) out.push_back(be16(d, at));
  return out;
}
}  // namespace

void ConnState::on_client_hello(std::span<const std::uint8_t> body) {
  // Results are gathered here without the lock and published together at the end, so no reader
  // sees a half-parsed hello.
  struct Seen {
    std::vector<std::string> alpn;
    std::string sni;
    OfferedTls tls;
  } seen;
  // legacy_version, random, legacy_session_id, then the cipher suites.
  if (body.size() >= 35) {
    // The fixed part is 2 bytes of version, 32 of random and 1 of session ID length, so body[34]
    // is that length. With a 32-byte session ID the cipher suites start at 35 + 32 = 67.
    const std::size_t at = 35 + body[34];
    if (at + 2 <= body.size()) seen.tls.cipher_suites = u16_list(body.subspan(at), 2);
  }
  auto parse = [](void* ctx, unsigned tls_id, const unsigned char* data, unsigned size) -> int {
    auto* out = static_cast<Seen*>(ctx);
    std::span<const std::uint8_t> d(data, size);
    if (tls_id == 16 && d.size() >= 2) {  // application_layer_protocol_negotiation
      std::size_t at = 2;
      // Clipping to the real size keeps an overstated list length from reading past the extension.
      // For the hex bytes 00 03 02 68 33, end is 5, the name length at offset 2 is 2, and the two
      // bytes from offset 3 give "h3".
      const std::size_t end = std::min<std::size_t>(d.size(), 2 + be16(d, 0));
      while (at < end) {
        const std::size_t len = d[at++];
        // A name that runs past the list ends the parsing; the names before it are kept.
        if (at + len > end) break;
        out->alpn.emplace_back(reinterpret_cast<const char*>(d.data() + at), len);
        at += len;
      }
    } else if (tls_id == 0 && d.size() >= 5 && d[2] == 0) {  // server_name, host_name entry
      // The layout is a 2-byte list length, a 1-byte entry type, a 2-byte name length and the name
      // from offset 5. Just the first entry is looked at.
      const std::size_t len = be16(d, 3);
      if (5 + len <= d.size()) out->sni.assign(reinterpret_cast<const char*>(d.data() + 5), len);
    } else if (tls_id == 10) {
      out->tls.supported_groups = u16_list(d, 2);
    } else if (tls_id == 13) {
      out->tls.signature_schemes = u16_list(d, 2);
    } else if (tls_id == 43) {
      // In a ClientHello this extension has a one-byte length prefix, unlike the two lists above.
      out->tls.versions = u16_list(d, 1);
    } else if (tls_id == 51 && d.size() >= 2) {  // key_share: group, key length, key
      const std::size_t end = std::min<std::size_t>(d.size(), 2 + be16(d, 0));
      for (std::size_t at = 2; at + 4 <= end;) {
        out->tls.key_share_groups.push_back(be16(d, at));
        // Skips the 4-byte entry header and the key itself: a 32-byte key moves the offset on by
        // 36. An overlong key length pushes it past end and stops the loop, with the group already
        // recorded.
        at += 4 + be16(d, at + 2);
      }
    }
    return 0;
  };
  const gnutls_datum_t msg{const_cast<unsigned char*>(body.data()), static_cast<unsigned>(body.size())};
  // The return value is ignored because this record does not steer the handshake. Whatever could
  // not be parsed simply stays empty.
  gnutls_ext_raw_parse(&seen, parse, &msg, GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO);
  std::lock_guard lock(info_mutex_);
  offered_alpn_ = std::move(seen.alpn);
  offered_server_name_ = std::move(seen.sni);
  offered_tls_ = std::move(seen.tls);
}

// Returns a copy made under info_mutex_, so it can be called from outside the strand while a
// handshake is filling the fields in. The getters below work the same way.
PeerTransportParams ConnState::peer_params() const {
  std::lock_guard lock(info_mutex_);
  return peer_params_;
}

OfferedTls ConnState::offered_tls() const {
  std::lock_guard lock(info_mutex_);
  return offered_tls_;
}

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

// ---- ngtcp2 callbacks ----

int ConnState::cb_handshake_completed() {
  gnutls_datum_t selected{};
  if (gnutls_alpn_get_selected_protocol(session_, &selected) != 0 ||
      std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) != kAlpn) {
    // ngtcp2 reports just a generic callback failure to on_packet(). This flag is what makes it
    // close with the TLS alert for a missing protocol instead of an internal error.
    alpn_refused_ = true;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn_)) {
    // Atomic and stored outside the lock, unlike the rest of the peer's parameters.
    peer_max_dgram_.store(p->max_datagram_frame_size);
    std::lock_guard lock(info_mutex_);
    // The initialiser is positional, so its order must match the fields of PeerTransportParams.
    // ngtcp2 holds the two durations in nanoseconds; they are stored in milliseconds.
    peer_params_ = PeerTransportParams{p->max_idle_timeout / NGTCP2_MILLISECONDS,
                                       p->initial_max_data,
                                       p->initial_max_stream_data_bidi_local,
                                       p->initial_max_stream_data_bidi_remote,
                                       p->initial_max_stream_data_uni,
                                       p->initial_max_streams_bidi,
                                       p->initial_max_streams_uni,
                                       p->max_datagram_frame_size,
                                       p->max_udp_payload_size,
                                       p->ack_delay_exponent,
                                       p->max_ack_delay / NGTCP2_MILLISECONDS,
                                       p->active_connection_id_limit,
                                       p->disable_active_migration != 0};
  }
  // Fallback for a handshake in which on_peer_certificate() recorded nothing. peer_fp() takes
  // info_mutex_ itself, so it has to be called before the lock below is taken.
  if (tls_->is_server() && !peer_fp()) {
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &count);
    if (certs != nullptr && count > 0) {
      std::lock_guard lock(info_mutex_);
      peer_fp_ = sha256_fingerprint({certs[0].data, certs[0].size});
    }
  }
  // Set before waiters and the endpoint are told, so that code reacting to either finds the
  // connection established. The endpoint is held weakly and may be gone by now.
  phase_ = Phase::Established;
  established_waiters_.complete_all({}, executor());
  if (auto ep = endpoint_.lock()) ep->on_established(shared_from_this());
  return 0;
}

int ConnState::cb_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len) {
  StreamState& s = stream(id);
  // The data pointer is valid just during the callback, hence the copy. Empty chunks are not
  // queued, so a lone FIN sets the flag and leaves recv_chunks as it was.
  if (len > 0) s.recv_chunks.emplace_back(data, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_received = true;
  // Streams nobody reads (unidirectional ones from the peer) must not stall it.
  if (!ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn_, id)) {
    s.recv_chunks.clear();
    // Returns the credit at once for discarded data. Streams that are read get theirs back in
    // deliver_reads(), as the application takes the bytes, which is what makes a slow reader slow
    // the peer down.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    return 0;
  }
  deliver_reads(id, s);
  return 0;
}

int ConnState::cb_acked(std::int64_t id, std::uint64_t, std::uint64_t len) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  StreamState& s = it->second;
  // A chunk has to stay in memory until it is acknowledged in full, because ngtcp2 points into it
  // for retransmission. With chunks of 100 and 50 bytes, an acknowledgement of 120 pops the first
  // and leaves front_acked at 20.
  s.front_acked += len;
  // The min keeps the unsigned counter from wrapping below zero.
  send_buffered_ -= std::min(send_buffered_, len);
  while (!s.send_chunks.empty() && s.front_acked >= s.send_chunks.front().size()) {
    const std::size_t size = s.send_chunks.front().size();
    s.front_acked -= size;
    s.acked_offset += size;
    s.send_chunks.pop_front();
    // Popping the front shifts the remaining chunks down by one, so the index of the next unsent
    // chunk must follow.
    if (s.unsent_index > 0) {
      --s.unsent_index;
    } else {
      s.unsent_offset = 0;
    }
  }
  // Acknowledgements lower send_buffered_, so writers waiting for room may be able to go on.
  complete_writes();
  return 0;
}

int ConnState::cb_stream_open(std::int64_t id) {
  // Creates the state for unidirectional streams as well, but just bidirectional ones are offered
  // to accept.
  stream(id);
  if (ngtcp2_is_bidi_stream(id)) {
    if (!accept_waiters_.empty()) {
      // A stream goes either straight to the oldest waiting accept or into the queue, so the two
      // are not filled at the same time.
      accept_waiters_.complete_front(id, executor());
    } else {
      incoming_bidi_.push_back(id);
    }
  }
  return 0;
}

int ConnState::cb_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  StreamState& s = it->second;
  // A close with an error code counts as a reset if the peer neither finished the stream nor reset
  // it before. After a FIN the received data stays readable to its end, and an earlier reset code
  // is not overwritten.
  if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !s.fin_received && !s.reset_code) s.reset_code = code;
  // ngtcp2 holds no more references into the send chunks.
  std::uint64_t unacked = 0;
  // These bytes will not be acknowledged any more, so they must leave send_buffered_ here or
  // writers on other streams would wait for them forever. Chunks of 100 and 50 bytes with
  // front_acked at 20 release 130.
  for (const auto& c : s.send_chunks) unacked += c.size();
  unacked -= std::min(unacked, s.front_acked);
  send_buffered_ -= std::min(send_buffered_, unacked);
  s.send_chunks.clear();
  s.front_acked = 0;
  s.unsent_index = 0;
  s.unsent_offset = 0;
  // Stops flush() and op_write() from using the stream again. The entry stays in streams_, so data
  // already received can still be read.
  s.send_closed = true;
  deliver_reads(id, s);
  complete_writes();
  return 0;
}

int ConnState::cb_stream_reset(std::int64_t id, std::uint64_t code) {
  StreamState& s = stream(id);
  // Must be set before deliver_reads(), which turns it into the error for a pending read. Unread
  // data is dropped, and the front offset has to go back to zero with it because it refers to the
  // first chunk.
  s.reset_code = code;
  s.recv_chunks.clear();
  s.recv_front_offset = 0;
  deliver_reads(id, s);
  return 0;
}

int ConnState::cb_stop_sending(std::int64_t id, std::uint64_t code) {
  StreamState& s = stream(id);
  // Just recorded here; op_write() turns it into an error for later writes.
  s.stop_code = code;
  return 0;
}

int ConnState::cb_recv_datagram(const std::uint8_t* data, std::size_t len) {
  if (!dgram_waiters_.empty()) {
    // A waiting reader gets the datagram directly, bypassing the queue and its byte limit.
    dgram_waiters_.complete_front(std::vector<std::uint8_t>(data, data + len), executor());
    return 0;
  }
  dgram_in_.emplace_back(data, data + len);
  dgram_in_bytes_ += len;
  // A reader that falls behind loses the oldest datagrams, not the newest.
  while (dgram_in_bytes_ > options_.datagram_receive_buffer && !dgram_in_.empty()) {
    // With a limit of 1000, a queued 600 and a new 500 make 1100, so the 600 is dropped and 500
    // stays. A datagram larger than the whole limit empties the queue and is then dropped itself.
    dgram_in_bytes_ -= dgram_in_.front().size();
    dgram_in_.pop_front();
  }
  return 0;
}

int ConnState::cb_extend_streams() {
  // Runs while ngtcp2 is still processing a packet; the flush() at the end of on_packet() sends
  // what the new streams need.
  try_open_pending();
  return 0;
}

int ConnState::cb_extend_stream_data(std::int64_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end()) it->second.blocked = false;
  return 0;
}

// ---- packets, timers, closing ----

void ConnState::on_packet(std::span<const std::uint8_t> packet, const udp::endpoint& from) {
  // The connection is bound to one peer address; packets from elsewhere are ignored, so the peer
  // cannot move to a new address.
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
    // The peer has closed the connection. Its error is copied out, and nothing is sent back, as
    // the draining state requires.
    if (rv == NGTCP2_ERR_DRAINING) {
      const ngtcp2_ccerr* err = ngtcp2_conn_get_ccerr(conn_);
      CloseInfo info;
      info.origin = err->type == NGTCP2_CCERR_TYPE_APPLICATION ? CloseInfo::Origin::PeerApplication
                                                               : CloseInfo::Origin::PeerTransport;
      info.code = err->error_code;
      info.reason.assign(reinterpret_cast<const char*>(err->reason), err->reasonlen);
      info.description = peer_close_text(*err);
      enter_closed_state(Phase::Draining, std::move(info));
    } else if (rv == NGTCP2_ERR_DROP_CONN) {
      // ngtcp2 asks for the connection to be dropped without a close packet, so it skips the
      // closing period and ends at once.
      enter_closed_state(Phase::Closed, CloseInfo{CloseInfo::Origin::Reset, 0, {}, "connection dropped"});
    } else if (rv == NGTCP2_ERR_CRYPTO || (rv == NGTCP2_ERR_CALLBACK_FAILURE && alpn_refused_)) {
      fail_tls();
    } else {
      fail_local(rv);
    }
    return;
  }
  // Reached just when ngtcp2 took the packet without error, so a packet that ends the connection
  // does not renew the silence deadline.
  last_rx_ts_ = now_ts();
  // Sends the acknowledgements and replies the packet called for, uses any new window, and re-arms
  // the timer, whose deadline has probably moved.
  flush();
}

void ConnState::fail_tls() {
  // When this side rejected the protocol in its own callback, TLS raised no alert, so it is
  // supplied here. Combined with the crypto error base, alert 120 gives the code 0x100 | 120 =
  // 0x178.
  const std::uint8_t alert = alpn_refused_ ? kAlertNoApplicationProtocol : ngtcp2_conn_get_tls_alert(conn_);
  ngtcp2_ccerr err;
  ngtcp2_ccerr_default(&err);
  ngtcp2_ccerr_set_tls_alert(&err, alert, nullptr, 0);
  CloseInfo info{CloseInfo::Origin::LocalError, NGTCP2_CRYPTO_ERROR | alert, {},
                 "TLS handshake failed: " + alert_text(alert)};
  send_close(err, std::move(info));
}

void ConnState::fail_local(int liberr) {
  ngtcp2_ccerr err;
  ngtcp2_ccerr_default(&err);
  // Maps the library's error number to the QUIC error code sent to the peer. info.code holds that
  // wire code, while the description names the library error.
  ngtcp2_ccerr_set_liberr(&err, liberr, nullptr, 0);
  CloseInfo info{CloseInfo::Origin::LocalError, err.error_code, {},
                 std::format("transport error: {}", ngtcp2_strerror(liberr))};
  send_close(err, std::move(info));
}

void ConnState::send_close(const ngtcp2_ccerr& err, CloseInfo info) {
  // The first close wins: later calls change neither the stored reason nor the packet the peer
  // got.
  if (phase_ != Phase::Handshaking && phase_ != Phase::Established) return;
  std::array<std::uint8_t, kMaxUdpPayload> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(), buf.size(), &err, now_ts());
  if (n > 0) {
    // Kept so that on_packet() can repeat it if the peer goes on sending. If no packet could be
    // built there is nothing to repeat, so the other branch goes straight to Closed.
    close_packet_.assign(buf.data(), buf.data() + n);
    socket_->send(remote_, close_packet_);
    enter_closed_state(Phase::Closing, std::move(info));
  } else {
    enter_closed_state(Phase::Closed, std::move(info));
  }
}

void ConnState::enter_closed_state(Phase phase, CloseInfo info) {
  // Has to be read before phase_ is overwritten, since it decides whether the endpoint hears of a
  // failed handshake.
  const bool was_handshaking = phase_ == Phase::Handshaking;
  phase_ = phase;
  ended_.store(true);
  // Must be set before the waiters are completed below: deliver_reads() and complete_writes() look
  // at it to know that they should fail what is still pending.
  close_info_ = std::move(info);
  const std::string& text = close_info_->description;
  log::debug(kLog, "connection closed", log::field("reason", text));

  established_waiters_.complete_all(std::unexpected(text), executor());
  open_waiters_.complete_all(std::unexpected(text), executor());
  accept_waiters_.complete_all(std::unexpected(text), executor());
  dgram_waiters_.complete_all(std::unexpected(text), executor());
  // A read that buffered data can still fill succeeds; the others fail with the close text. phase_
  // has already changed, so no flow control credit goes to ngtcp2.
  for (auto& [id, s] : streams_) deliver_reads(id, s);
  complete_writes();
  closed_waiters_.complete_all(*close_info_, executor());
  if (was_handshaking) {
    if (auto ep = endpoint_.lock()) ep->on_handshake_failed(shared_from_this(), text);
  }

  if (phase == Phase::Closed) {
    finish_closing();
  } else {
    // Closing and draining last three PTOs (RFC 9000 10.2).
    closing_deadline_ = now_ts() + 3 * ngtcp2_conn_get_pto(conn_);
    arm_timer();
  }
}

// Cancelling the timer also releases the shared_ptr its handler holds, without which the
// connection would keep itself alive until the timer fired.
void ConnState::finish_closing() {
  phase_ = Phase::Closed;
  timer_.cancel();
  if (auto ep = endpoint_.lock()) ep->on_conn_closed();
}

// Ends the connection without telling the peer. In Closing or Draining the waiters have already
// been completed, so just the rest of the waiting period is cut short.
void ConnState::abandon(std::string description) {
  if (phase_ == Phase::Closed) return;
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
    finish_closing();
    return;
  }
  enter_closed_state(Phase::Closed, CloseInfo{CloseInfo::Origin::Reset, 0, {}, std::move(description)});
}

void ConnState::arm_timer() {
  if (phase_ == Phase::Closed) return;
  const bool closing = phase_ == Phase::Closing || phase_ == Phase::Draining;
  // ngtcp2_conn_get_expiry() returns UINT64_MAX when it has nothing scheduled, and the check below
  // then leaves the timer off. While closing, ngtcp2's own timers no longer matter.
  const ngtcp2_tstamp expiry =
      closing ? closing_deadline_ : std::min(ngtcp2_conn_get_expiry(conn_), silence_deadline());
  if (expiry == UINT64_MAX) {
    timer_.cancel();
    return;
  }
  const ngtcp2_tstamp now = now_ts();
  // Setting a new expiry cancels the previous wait, whose handler then gets an error and does
  // nothing. A deadline in the past becomes zero, because the unsigned subtraction would otherwise
  // wrap to a wait of centuries.
  timer_.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
  // Holding shared_from_this() keeps the connection alive while the wait is pending.
  timer_.async_wait([self = shared_from_this()](const std::error_code& ec) {
    if (!ec) self->on_timer();
  });
}

void ConnState::on_timer() {
  // A handler may already be queued when the timer is cancelled, so it can still arrive after the
  // connection has closed.
  if (phase_ == Phase::Closed) return;
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
    if (now_ts() >= closing_deadline_) {
      finish_closing();
    } else {
      arm_timer();
    }
    return;
  }
  // The silence rule is checked first, and when it applies ngtcp2 is not asked at all. Both it and
  // ngtcp2's own idle timeout end in Closed without sending a close packet.
  const int rv = now_ts() >= silence_deadline() ? NGTCP2_ERR_IDLE_CLOSE : ngtcp2_conn_handle_expiry(conn_, now_ts());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    enter_closed_state(Phase::Closed, CloseInfo{CloseInfo::Origin::IdleTimeout, 0, {}, "timed out"});
    return;
  }
  if (rv != 0) {
    fail_local(rv);
    return;
  }
  flush();
}

// Writes packets until nothing is left to send or ngtcp2 lets no more out, then re-arms the timer.
// Datagrams go first, then stream data, then whatever ngtcp2 itself has pending. It does nothing
// once closing has begun, so operations may call it freely.
void ConnState::flush() {
  if (phase_ != Phase::Handshaking && phase_ != Phase::Established) return;
  // A stream marked blocked is skipped just for the rest of one pass; its window may have opened
  // since the last one.
  for (auto& [id, s] : streams_) s.blocked = false;
  std::array<std::uint8_t, kMaxUdpPayload> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // One timestamp serves the whole pass, so all packets of a burst count as sent at the same time.
  const ngtcp2_tstamp ts = now_ts();
  // The path limit grows as path MTU probes succeed, but may not exceed the buffer.
  const std::size_t limit = std::min(buf.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));

  for (;;) {
    ngtcp2_ssize n = 0;
    if (phase_ == Phase::Established && !dgram_out_.empty()) {
      const std::vector<std::uint8_t>& d = dgram_out_.front();
      ngtcp2_vec v{const_cast<std::uint8_t*>(d.data()), d.size()};
      int accepted = 0;
      n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf.data(), limit, &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_NONE, dgram_id_++, &v, 1, ts);
      // The peer takes no datagrams, or none of this size. Trying again cannot help, so this one
      // is dropped and the next gets its turn. The size is subtracted before the pop because d
      // refers to the front element.
      if (n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
        dgram_out_bytes_ -= d.size();
        dgram_out_.pop_front();
        continue;
      }
      if (n < 0) {
        fail_local(static_cast<int>(n));
        return;
      }
      // A packet can come out without the datagram when other frames took the space. The first
      // such miss sends that packet and tries again; a second in a row raises the counter to 2 and
      // drops the datagram, so it cannot block the queue.
      if (accepted) {
        dgram_out_bytes_ -= d.size();
        dgram_out_.pop_front();
        dgram_front_misses_ = 0;
      } else if (n > 0 && ++dgram_front_misses_ > 1) {
        // It did not fit even in a packet of its own: it never will.
        dgram_out_bytes_ -= d.size();
        dgram_out_.pop_front();
        dgram_front_misses_ = 0;
      }
      // This ends the whole pass, streams included, since they share the same congestion window.
      if (n == 0) break;  // congestion window full
      socket_->send(remote_, {buf.data(), static_cast<std::size_t>(n)});
      continue;
    }

    // With no stream ready, ngtcp2 is still called with -1 so that it can send acknowledgements,
    // handshake data and window updates, and complete a packet begun for a stream.
    std::int64_t sid = -1;
    StreamState* s = nullptr;
    for (auto& [id, st] : streams_) {
      if (!st.blocked && !st.send_closed && st.has_unsent()) {
        sid = id;
        s = &st;
        break;
      }
    }
    std::array<ngtcp2_vec, 16> vecs;
    std::size_t nvec = 0;
    std::uint64_t total = 0;
    // Lets several streams share a packet: while there is room, ngtcp2 returns WRITE_MORE and the
    // loop comes round with more data. The packet goes out once it is full or nothing more is
    // offered.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      for (std::size_t i = s->unsent_index; i < s->send_chunks.size() && nvec < vecs.size(); ++i) {
        // The first chunk may be partly sent, so it starts at unsent_offset; later ones start at
        // zero.
        const std::size_t from = i == s->unsent_index ? s->unsent_offset : 0;
        auto& c = s->send_chunks[i];
        vecs[nvec++] = ngtcp2_vec{c.data() + from, c.size() - from};
        total += c.size() - from;
      }
      // FIN may be offered just when the gathered pieces reach the end of the queue. With more
      // than 16 chunks waiting, the rest still has to come first. A finish with no data left gives
      // nvec 0 and passes as well.
      const bool covers_all = s->unsent_index + nvec >= s->send_chunks.size();
      if (s->fin_wanted && !s->fin_sent && covers_all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    // Stays -1 when no stream frame was written, which keeps that apart from 0, a frame that
    // carries a FIN alone.
    ngtcp2_ssize ndatalen = -1;
    n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), limit, &ndatalen, flags, sid,
                                  nvec ? vecs.data() : nullptr, nvec, ts);
    // Must come before the error check: WRITE_MORE is negative, yet the data has been taken into
    // the packet, and skipping this step would send it twice.
    if (s && ndatalen >= 0) {
      std::uint64_t left = static_cast<std::uint64_t>(ndatalen);
      while (left > 0 && s->unsent_index < s->send_chunks.size()) {
        // With chunks of 100 and 50 bytes, an offset of 40 and 80 bytes written, the first step
        // takes 60 and moves to chunk 1, and the second takes 20 and leaves the offset at 20.
        const std::size_t room = s->send_chunks[s->unsent_index].size() - s->unsent_offset;
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(room, left));
        s->unsent_offset += step;
        left -= step;
        if (s->unsent_offset == s->send_chunks[s->unsent_index].size()) {
          ++s->unsent_index;
          s->unsent_offset = 0;
        }
      }
      // ngtcp2 adds the FIN just when all offered bytes fit. After a partial write it is offered
      // again with the rest.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::uint64_t>(ndatalen) == total) s->fin_sent = true;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
        // The peer's window for this stream is used up. Marking it lets the loop move on to other
        // streams instead of picking the same one forever.
        s->blocked = true;
        continue;
      }
      if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && s) {
        // ngtcp2 will take no more data for this stream, which concerns this stream alone and not
        // the connection.
        s->send_closed = true;
        continue;
      }
      fail_local(static_cast<int>(n));
      return;
    }
    if (n == 0) break;
    socket_->send(remote_, {buf.data(), static_cast<std::size_t>(n)});
  }
  // Feeds ngtcp2's pacing, which affects its next expiry, so it has to come before arm_timer().
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer();
}

// ---- operations ----

void ConnState::deliver_reads(std::int64_t id, StreamState& s) {
  if (!s.read_op) return;
  auto& op = *s.read_op;
  std::size_t consumed = 0;
  while (op.filled < op.out.size() && !s.recv_chunks.empty()) {
    auto& front = s.recv_chunks.front();
    // A read of 10 bytes over chunks of 6 and 8 takes 6 and pops the first chunk, then takes 4 and
    // leaves recv_front_offset at 4 for the next read.
    const std::size_t take = std::min(op.out.size() - op.filled, front.size() - s.recv_front_offset);
    std::memcpy(op.out.data() + op.filled, front.data() + s.recv_front_offset, take);
    op.filled += take;
    s.recv_front_offset += take;
    consumed += take;
    if (s.recv_front_offset == front.size()) {
      s.recv_chunks.pop_front();
      s.recv_front_offset = 0;
    }
  }
  if (consumed > 0 && (phase_ == Phase::Handshaking || phase_ == Phase::Established)) {
    // Gives the peer credit for what the application has taken, which bounds unread data to the
    // stream window. The phase check keeps ngtcp2 out of it once the connection is closing.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, consumed);
  }
  std::optional<std::expected<void, IoError>> result;
  // Checked first, so a read that got all its bytes succeeds even if the stream was reset or the
  // connection closed. A read of zero bytes completes at once for the same reason.
  if (op.filled == op.out.size()) {
    result.emplace();
  } else if (s.reset_code) {
    result.emplace(std::unexpected(IoError::other(std::format("stream reset by peer: error {}", *s.reset_code))));
  } else if (s.fin_received && s.recv_chunks.empty()) {
    result.emplace(std::unexpected(IoError::other("stream finished early")));
  } else if (close_info_) {
    result.emplace(std::unexpected(IoError::other(close_info_->description)));
  }
  if (!result) return;
  // The handler is moved out and the slot freed first, so that the handler can start the next
  // read. op refers into that slot and must not be used after the reset.
  auto handler = std::move(op.handler);
  s.read_op.reset();
  finish(std::move(handler), std::move(*result), executor());
}

// A write completes when the bytes buffered across all streams, sent but unacknowledged ones
// included, are within the send window; it does not mean the peer has the data. With a window of
// 1000 and 1500 buffered, writers wait until 500 have been acknowledged. On a close they all fail.
void ConnState::complete_writes() {
  while (!write_waiters_.empty() && (close_info_ || send_buffered_ <= options_.send_window)) {
    WriteWait w = std::move(write_waiters_.front());
    write_waiters_.pop_front();
    std::expected<void, IoError> r;
    if (close_info_) r = std::unexpected(IoError::other(close_info_->description));
    finish(std::move(w.handler), std::move(r), executor());
  }
}

void ConnState::try_open_pending() {
  while (!open_waiters_.empty()) {
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    // The peer's stream limit is reached. The waiters stay queued in order until
    // cb_extend_streams() calls this again.
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;
    if (rv != 0) {
      open_waiters_.complete_front(std::unexpected(std::string(ngtcp2_strerror(rv))), executor());
      continue;
    }
    // The state must exist before the ID is handed out, because op_read() and op_write() reject
    // streams they cannot find.
    stream(id);
    open_waiters_.complete_front(id, executor());
  }
}

void ConnState::op_established(std::uint64_t id,
                               asio::any_completion_handler<void(std::expected<void, std::string>)> h) {
  if (phase_ == Phase::Established) return finish(std::move(h), std::expected<void, std::string>{}, executor());
  if (close_info_) return finish(std::move(h), std::expected<void, std::string>(std::unexpected(close_info_->description)), executor());
  established_waiters_.push(id, std::move(h), executor());
}

void ConnState::op_open_bi(std::uint64_t id,
                           asio::any_completion_handler<void(std::expected<std::int64_t, std::string>)> h) {
  using R = std::expected<std::int64_t, std::string>;
  if (close_info_) return finish(std::move(h), R(std::unexpected(close_info_->description)), executor());
  // The request joins the queue even if a stream is free, so earlier requests are served first.
  open_waiters_.push(id, std::move(h), executor());
  try_open_pending();
  flush();
}

void ConnState::op_accept_bi(std::uint64_t id,
                             asio::any_completion_handler<void(std::expected<std::int64_t, std::string>)> h) {
  using R = std::expected<std::int64_t, std::string>;
  // Checked before close_info_, so streams that arrived before a close are still handed out, with
  // any data they hold.
  if (!incoming_bidi_.empty()) {
    const std::int64_t sid = incoming_bidi_.front();
    incoming_bidi_.pop_front();
    return finish(std::move(h), R(sid), executor());
  }
  if (close_info_) return finish(std::move(h), R(std::unexpected(close_info_->description)), executor());
  accept_waiters_.push(id, std::move(h), executor());
}

// out is filled in place, possibly long after this call, so the caller must keep the buffer alive
// until the handler runs. A stream takes one pending read at a time.
void ConnState::op_read(std::uint64_t id, std::int64_t sid, std::span<std::uint8_t> out,
                        asio::any_completion_handler<void(std::expected<void, IoError>)> h) {
  using R = std::expected<void, IoError>;
  auto it = streams_.find(sid);
  if (it == streams_.end()) return finish(std::move(h), R(std::unexpected(IoError::other("unknown stream"))), executor());
  StreamState& s = it->second;
  if (s.read_op) {
    return finish(std::move(h), R(std::unexpected(IoError::other("another read is pending on the stream"))),
                  executor());
  }
  // The work guard keeps the executor's context running while the read waits for the peer.
  s.read_op.emplace(StreamState::ReadOp{id, out, 0, std::move(h), asio::make_work_guard(executor())});
  deliver_reads(sid, s);
  // Sends any window update caused by the bytes just consumed. After a close it does nothing, but
  // buffered data has been delivered by then.
  flush();
}

void ConnState::op_write(std::uint64_t id, std::int64_t sid, std::vector<std::uint8_t> data,
                         asio::any_completion_handler<void(std::expected<void, IoError>)> h) {
  using R = std::expected<void, IoError>;
  auto it = streams_.find(sid);
  if (it == streams_.end()) return finish(std::move(h), R(std::unexpected(IoError::other("unknown stream"))), executor());
  StreamState& s = it->second;
  if (close_info_) return finish(std::move(h), R(std::unexpected(IoError::other(close_info_->description))), executor());
  // Errors are checked before the data is queued, so a refused write leaves the stream and
  // send_buffered_ untouched.
  if (s.stop_code) {
    return finish(std::move(h), R(std::unexpected(IoError::other(std::format("stream stopped by peer: error {}", *s.stop_code)))),
                  executor());
  }
  if (s.send_closed || s.fin_wanted) {
    return finish(std::move(h), R(std::unexpected(IoError::other("stream already finished"))), executor());
  }
  if (!data.empty()) {
    send_buffered_ += data.size();
    // Moving the vector keeps its bytes at the same address, which must hold from here until they
    // are acknowledged because ngtcp2 refers to them directly.
    s.send_chunks.push_back(std::move(data));
  }
  // An empty write adds no chunk but still waits its turn behind earlier writes.
  write_waiters_.push_back(WriteWait{id, sid, std::move(h), asio::make_work_guard(executor())});
  flush();
  complete_writes();
}

void ConnState::op_finish(std::int64_t sid) {
  auto it = streams_.find(sid);
  if (it == streams_.end() || it->second.send_closed) return;
  // flush() attaches the FIN after the last queued byte, so data already written still goes out. A
  // second call changes nothing, and later writes are refused.
  it->second.fin_wanted = true;
  flush();
}

// Success means queued, not delivered. Before the handshake completes, datagrams wait in the
// queue.
std::expected<void, std::string> ConnState::op_send_datagram(std::vector<std::uint8_t> datagram) {
  if (close_info_) return std::unexpected(close_info_->description);
  dgram_out_bytes_ += datagram.size();
  dgram_out_.push_back(std::move(datagram));
  // The newest datagram is kept even if it exceeds the limit by itself. With a limit of 1000, a
  // queued 600 and a new 700 make 1300, so the 600 is dropped and the 700 stays.
  while (dgram_out_bytes_ > options_.datagram_send_buffer && dgram_out_.size() > 1) {
    dgram_out_bytes_ -= dgram_out_.front().size();
    dgram_out_.pop_front();
  }
  flush();
  return {};
}

void ConnState::op_recv_datagram(
    std::uint64_t id, asio::any_completion_handler<void(std::expected<std::vector<std::uint8_t>, std::string>)> h) {
  using R = std::expected<std::vector<std::uint8_t>, std::string>;
  // As with accept, what arrived before a close can still be collected afterwards.
  if (!dgram_in_.empty()) {
    std::vector<std::uint8_t> d = std::move(dgram_in_.front());
    dgram_in_.pop_front();
    dgram_in_bytes_ -= d.size();
    return finish(std::move(h), R(std::move(d)), executor());
  }
  if (close_info_) return finish(std::move(h), R(std::unexpected(close_info_->description)), executor());
  dgram_waiters_.push(id, std::move(h), executor());
}

void ConnState::op_closed(std::uint64_t id, asio::any_completion_handler<void(CloseInfo)> h) {
  // Passes a copy, so the stored reason remains for later callers.
  if (close_info_) return finish(std::move(h), CloseInfo(*close_info_), executor());
  closed_waiters_.push(id, std::move(h), executor());
}

// Has no effect once the connection is closing. Pending operations end with the text built here,
// while the peer gets the code and the reason.
void ConnState::op_close(std::uint64_t code, std::string_view reason) {
  if (phase_ != Phase::Handshaking && phase_ != Phase::Established) return;
  ngtcp2_ccerr err;
  ngtcp2_ccerr_default(&err);
  ngtcp2_ccerr_set_application_error(&err, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  send_close(err, CloseInfo{CloseInfo::Origin::Local, code, std::string(reason),
                            std::format("closed locally: application error {}", code)});
}

// Looks for the operation in each kind of waiter in turn, so an ID must be unique across all kinds
// and not just within one. If nothing matches, the operation has already completed and there is
// nothing to do.
void ConnState::cancel(std::uint64_t id) {
  const auto ex = executor();
  if (established_waiters_.complete(id, std::unexpected(kCancelled), ex)) return;
  if (open_waiters_.complete(id, std::unexpected(kCancelled), ex)) return;
  if (accept_waiters_.complete(id, std::unexpected(kCancelled), ex)) return;
  if (dgram_waiters_.complete(id, std::unexpected(kCancelled), ex)) return;
  if (closed_waiters_.complete(id, CloseInfo{CloseInfo::Origin::Reset, 0, {}, kCancelled}, ex)) return;
  for (auto& [sid, s] : streams_) {
    // Bytes this read had already copied into the caller's buffer stay consumed; the next read
    // continues after them.
    if (s.read_op && s.read_op->id == id) {
      auto handler = std::move(s.read_op->handler);
      s.read_op.reset();
      finish(std::move(handler), std::expected<void, IoError>(std::unexpected(IoError::other(kCancelled))), ex);
      return;
    }
  }
  // Cancels just the wait for buffer room. The data is already in the stream's send queue and
  // still goes out.
  for (auto it = write_waiters_.begin(); it != write_waiters_.end(); ++it) {
    if (it->id != id) continue;
    // The handler has to be moved out before the erase destroys its entry. The loop ends right
    // after, since the iterator is no longer valid.
    auto handler = std::move(it->handler);
    write_waiters_.erase(it);
    finish(std::move(handler), std::expected<void, IoError>(std::unexpected(IoError::other(kCancelled))), ex);
    return;
  }
}

}  // namespace lumivar::core::quic::detail
