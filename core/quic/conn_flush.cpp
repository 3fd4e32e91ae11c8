// Packets out. flush() writes everything the connection has to send, queued
// datagrams first (they are the latency-sensitive traffic), then stream data
// in stream order; ngtcp2 adds acknowledgements and control frames to either
// kind of packet and sends a bare one when there is nothing else.

#include <algorithm>
#include <array>

#include "core/quic/conn_state.h"

namespace lumivar::core::quic::detail {
namespace {

constexpr std::size_t kMaxStreamVecs = 16;

// The first stream with unsent data that flow control lets through.
std::pair<std::int64_t, StreamState*> next_sendable(std::map<std::int64_t, StreamState>& streams) {
  for (auto& [id, st] : streams) {
    if (!st.blocked && !st.send_closed && st.has_unsent()) return {id, &st};
  }
  return {-1, nullptr};
}

// Moves the stream's unsent position past the `written` bytes ngtcp2 took.
void advance_unsent(StreamState& s, std::uint64_t written) {
  while (written > 0 && s.unsent_index < s.send_chunks.size()) {
    const std::size_t room = s.send_chunks[s.unsent_index].size() - s.unsent_offset;
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(room, written));
    s.unsent_offset += step;
    written -= step;
    if (s.unsent_offset == s.send_chunks[s.unsent_index].size()) {
      ++s.unsent_index;
      s.unsent_offset = 0;
    }
  }
}

}  // namespace

void SocketBox::send(const udp::endpoint& to, std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  // A full socket buffer or a transient error loses the packet; QUIC's loss
  // recovery resends what mattered.
  socket.send_to(asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
}

void ConnState::flush() {
  if (phase_ != Phase::Handshaking && phase_ != Phase::Established) return;
  for (auto& [id, s] : streams_) s.blocked = false;
  std::array<std::uint8_t, kMaxUdpPayload> buf;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = now_ts();
  const std::size_t limit = std::min(buf.size(), ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));

  const FlushOutcome datagrams = flush_datagrams(buf, limit, ps, pi, ts);
  if (datagrams == FlushOutcome::Failed) return;
  if (datagrams == FlushOutcome::Done && flush_streams(buf, limit, ps, pi, ts) == FlushOutcome::Failed) return;
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer();
}

ConnState::FlushOutcome ConnState::flush_datagrams(std::span<std::uint8_t> buf, std::size_t limit, ngtcp2_path_storage& ps,
                                ngtcp2_pkt_info& pi, ngtcp2_tstamp ts) {
  if (phase_ != Phase::Established) return FlushOutcome::Done;
  while (!dgram_out_.empty()) {
    const std::vector<std::uint8_t>& d = dgram_out_.front();
    ngtcp2_vec v{const_cast<std::uint8_t*>(d.data()), d.size()};
    int accepted = 0;
    const ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf.data(), limit, &accepted,
                                                       NGTCP2_WRITE_DATAGRAM_FLAG_NONE, dgram_id_++, &v, 1, ts);
    if (n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
      dgram_out_bytes_ -= d.size();
      dgram_out_.pop_front();
      continue;
    }
    if (n < 0) {
      fail_local(static_cast<int>(n));
      return FlushOutcome::Failed;
    }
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
    // The congestion window is full: nothing more goes out now, streams
    // included.
    if (n == 0) return FlushOutcome::Blocked;
    socket_->send(remote_, {buf.data(), static_cast<std::size_t>(n)});
  }
  return FlushOutcome::Done;
}

ConnState::FlushOutcome ConnState::flush_streams(std::span<std::uint8_t> buf, std::size_t limit, ngtcp2_path_storage& ps,
                              ngtcp2_pkt_info& pi, ngtcp2_tstamp ts) {
  for (;;) {
    auto [sid, s] = next_sendable(streams_);
    std::array<ngtcp2_vec, kMaxStreamVecs> vecs;
    std::size_t nvec = 0;
    std::uint64_t total = 0;
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      for (std::size_t i = s->unsent_index; i < s->send_chunks.size() && nvec < vecs.size(); ++i) {
        const std::size_t from = i == s->unsent_index ? s->unsent_offset : 0;
        auto& c = s->send_chunks[i];
        vecs[nvec++] = ngtcp2_vec{c.data() + from, c.size() - from};
        total += c.size() - from;
      }
      const bool covers_all = s->unsent_index + nvec >= s->send_chunks.size();
      if (s->fin_wanted && !s->fin_sent && covers_all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), limit, &ndatalen, flags, sid,
                                                     nvec ? vecs.data() : nullptr, nvec, ts);
    if (s && ndatalen >= 0) {
      advance_unsent(*s, static_cast<std::uint64_t>(ndatalen));
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<std::uint64_t>(ndatalen) == total) s->fin_sent = true;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
        s->blocked = true;
        continue;
      }
      if ((n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) && s) {
        s->send_closed = true;
        continue;
      }
      fail_local(static_cast<int>(n));
      return FlushOutcome::Failed;
    }
    if (n == 0) return FlushOutcome::Blocked;
    socket_->send(remote_, {buf.data(), static_cast<std::size_t>(n)});
  }
}

}  // namespace lumivar::core::quic::detail
