// ngtcp2's callbacks: C trampolines into the connection, and what the
// connection does when the handshake completes, stream data arrives or is
// acknowledged, streams open, close or are reset, and datagrams arrive.

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>

#include "core/quic/conn_state.h"

namespace lumivar::core::quic::detail {
namespace {

// The pointer registered with ngtcp2 as user data must be the ConnState itself, since the cast
// cannot check it.
ConnState* self_of(void* user_data) { return static_cast<ConnState*>(user_data); }

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

// ngtcp2 chooses the length and leaves datalen to the callback. The stateless reset token is plain
// random bytes, so it cannot be recomputed from the connection ID later.
int new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void*) {
  random_bytes(cid->data, cidlen);
  cid->datalen = cidlen;
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

// ngtcp2 trampolines.
int hs_completed_cb(ngtcp2_conn*, void* ud) { return self_of(ud)->cb_handshake_completed(); }
// The stream offset is dropped because ngtcp2 delivers a stream's data in order and without gaps,
// so appending is enough. The per-stream user pointer is ignored here and in the other
// trampolines: ConnState finds its stream by id.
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

}  // namespace

// Zeroing the table first leaves optional callbacks that are not set as null, which ngtcp2 takes
// as absent. The roles differ only in how the handshake starts: a client produces the first flight
// and may have to answer a Retry, while a server derives its initial keys from the client's first
// packet.
void fill_callbacks(ngtcp2_callbacks& cb, bool server) {
  std::memset(&cb, 0, sizeof cb);
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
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
  cb.extend_max_local_streams_bidi = extend_streams_cb;
  cb.extend_max_stream_data = extend_stream_data_cb;
}

// Runs inside ngtcp2's packet processing, so a failure returned here makes that call fail and the
// connection does not reach Established.
int ConnState::cb_handshake_completed() {
  gnutls_datum_t selected{};
  // A handshake that settled on no protocol at all is refused just like one with the wrong
  // protocol; alpn_refused_ keeps the reason for later.
  if (gnutls_alpn_get_selected_protocol(session_, &selected) != 0 ||
      std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) != kAlpn) {
    alpn_refused_ = true;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn_)) {
    peer_max_dgram_.store(p->max_datagram_frame_size);
    std::lock_guard lock(info_mutex_);
    // ngtcp2 counts durations in nanoseconds, so an idle timeout of 30000000000 is stored as 30000
    // ms. Local and remote are from the peer's point of view: its bidi_remote limit is the one
    // that applies to streams this end opens.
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
  // Fills in the fingerprint only if the certificate check has not recorded one. peer_fp() takes
  // info_mutex_ itself, so it has to be called before the lock below.
  if (tls_->is_server() && !peer_fp()) {
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &count);
    if (certs != nullptr && count > 0) {
      std::lock_guard lock(info_mutex_);
      peer_fp_ = sha256({certs[0].data, certs[0].size});
    }
  }
  // The phase changes before anyone is told, so waiters and the endpoint find the connection
  // already Established.
  phase_ = Phase::Established;
  established_waiters_.complete_all({}, executor());
  if (auto ep = endpoint_.lock()) ep->on_established(shared_from_this());
  return 0;
}

int ConnState::cb_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len) {
  StreamState& s = stream(id);
  // A frame may carry only the end of the stream; no empty chunk is queued for it.
  if (len > 0) s.recv_chunks.emplace_back(data, data + len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s.fin_received = true;
  // Streams nobody reads (unidirectional ones from the peer) must not stall it.
  if (!ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn_, id)) {
    s.recv_chunks.clear();
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    return 0;
  }
  deliver_reads(id, s);
  return 0;
}

// ngtcp2 reports acknowledged ranges in stream order, so adding up lengths is enough. Chunks stay
// queued until fully acknowledged because ngtcp2 may still read them for retransmission. With
// chunks of 100 and 50 bytes, an acknowledgement of 120 pops the first, raises acked_offset by 100
// and leaves front_acked at 20.
int ConnState::cb_acked(std::int64_t id, std::uint64_t, std::uint64_t len) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  StreamState& s = it->second;
  s.front_acked += len;
  // The clamp keeps the unsigned counter from wrapping below zero.
  send_buffered_ -= std::min(send_buffered_, len);
  while (!s.send_chunks.empty() && s.front_acked >= s.send_chunks.front().size()) {
    const std::size_t size = s.send_chunks.front().size();
    s.front_acked -= size;
    s.acked_offset += size;
    s.send_chunks.pop_front();
    // unsent_index counts from the front of the queue, so it moves down with each chunk removed.
    // At zero, the removed chunk was the one unsent_offset pointed into, so the offset starts
    // again.
    if (s.unsent_index > 0) {
      --s.unsent_index;
    } else {
      s.unsent_offset = 0;
    }
  }
  complete_writes();
  return 0;
}

// ngtcp2 calls this for streams the peer opens. A bidirectional one goes to a waiting accept if
// there is one and is queued otherwise; a unidirectional one is never offered to accept.
int ConnState::cb_stream_open(std::int64_t id) {
  stream(id);
  if (ngtcp2_is_bidi_stream(id)) {
    if (!accept_waiters_.empty()) {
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
  // The close code counts as a reset only if the peer's data did not end with a FIN, and it does
  // not replace the code of an earlier reset.
  if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !s.fin_received && !s.reset_code) s.reset_code = code;
  // ngtcp2 holds no more references into the send chunks.
  std::uint64_t unacked = 0;
  // Only bytes still counted in send_buffered_ may be taken off. For chunks of 100 and 50 with
  // front_acked at 20 that is 130, because cb_acked already subtracted the 20.
  for (const auto& c : s.send_chunks) unacked += c.size();
  unacked -= std::min(unacked, s.front_acked);
  send_buffered_ -= std::min(send_buffered_, unacked);
  s.send_chunks.clear();
  s.front_acked = 0;
  s.unsent_index = 0;
  s.unsent_offset = 0;
  s.send_closed = true;
  // Both calls come after the state is final, so pending reads and writes are judged against the
  // closed stream. Unlike a reset, a close leaves received chunks in place for the reader.
  deliver_reads(id, s);
  complete_writes();
  return 0;
}

int ConnState::cb_stream_reset(std::int64_t id, std::uint64_t code) {
  StreamState& s = stream(id);
  s.reset_code = code;
  s.recv_chunks.clear();
  // The offset refers to the front chunk, which has just been discarded; a stale value would skip
  // bytes in any later chunk.
  s.recv_front_offset = 0;
  deliver_reads(id, s);
  return 0;
}

// Only the code is recorded. The receiving side is left alone, since the peer's request concerns
// what this end sends.
int ConnState::cb_stop_sending(std::int64_t id, std::uint64_t code) {
  StreamState& s = stream(id);
  s.stop_code = code;
  return 0;
}

// The bytes are copied because ngtcp2's buffer is valid only during the callback. A waiting reader
// gets the datagram directly, without it counting against the buffer limit.
int ConnState::cb_recv_datagram(const std::uint8_t* data, std::size_t len) {
  if (!dgram_waiters_.empty()) {
    dgram_waiters_.complete_front(std::vector<std::uint8_t>(data, data + len), executor());
    return 0;
  }
  dgram_in_.emplace_back(data, data + len);
  // With a limit of 1000 and 900 bytes held, a datagram of 200 makes 1100; dropping an oldest one
  // of 300 leaves 800. A datagram larger than the whole limit ends up dropped as well.
  dgram_in_bytes_ += len;
  // A reader that falls behind loses the oldest datagrams, not the newest.
  while (dgram_in_bytes_ > options_.datagram_receive_buffer && !dgram_in_.empty()) {
    dgram_in_bytes_ -= dgram_in_.front().size();
    dgram_in_.pop_front();
  }
  return 0;
}

// The peer has raised the limit on bidirectional streams, so opens that were held back are tried
// again.
int ConnState::cb_extend_streams() {
  try_open_pending();
  return 0;
}

// The peer has granted the stream more flow-control window, so it no longer counts as blocked. A
// stream that is no longer in the map is ignored.
int ConnState::cb_extend_stream_data(std::int64_t id) {
  auto it = streams_.find(id);
  if (it != streams_.end()) it->second.blocked = false;
  return 0;
}

}  // namespace lumivar::core::quic::detail
