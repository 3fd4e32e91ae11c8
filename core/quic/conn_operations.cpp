// The application's side of a connection, on the strand: reads and writes
// on streams, opening and accepting streams, datagrams, waiting for the
// handshake or the end, closing, and cancelling any of these waits.

#include <cstring>
#include <format>

#include "core/quic/conn_state.h"

namespace lumivar::core::quic::detail {
namespace {

using Kind = TransportError::Kind;

const std::string kCancelled = "operation cancelled";

template <typename T>
TransportResult<T> failed(Kind kind, std::string text, std::uint64_t code = 0) {
  return std::unexpected(TransportError(kind, std::move(text), code));
}

}  // namespace

void ConnState::deliver_reads(std::int64_t id, StreamState& s) {
  if (!s.read_op) return;
  auto& op = *s.read_op;
  std::size_t consumed = 0;
  while (op.filled < op.out.size() && !s.recv_chunks.empty()) {
    auto& front = s.recv_chunks.front();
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
    ngtcp2_conn_extend_max_stream_offset(conn_, id, consumed);
  }
  std::optional<TransportResult<void>> result;
  if (op.filled == op.out.size()) {
    result.emplace();
  } else if (s.reset_code) {
    result.emplace(
        failed<void>(Kind::StreamReset, std::format("stream reset by peer: error {}", *s.reset_code), *s.reset_code));
  } else if (s.fin_received && s.recv_chunks.empty()) {
    result.emplace(failed<void>(Kind::StreamFinished, "stream finished early"));
  } else if (close_error_) {
    result.emplace(std::unexpected(*close_error_));
  }
  if (!result) return;
  auto handler = std::move(op.handler);
  s.read_op.reset();
  finish(std::move(handler), std::move(*result), executor());
}

void ConnState::complete_writes() {
  while (!write_waiters_.empty() && (close_error_ || send_buffered_ <= options_.send_window)) {
    WriteWait w = std::move(write_waiters_.front());
    write_waiters_.pop_front();
    TransportResult<void> r;
    if (close_error_) r = std::unexpected(*close_error_);
    finish(std::move(w.handler), std::move(r), executor());
  }
}

void ConnState::try_open_pending() {
  while (!open_waiters_.empty()) {
    std::int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;
    if (rv != 0) {
      open_waiters_.complete_front(failed<std::int64_t>(Kind::ProtocolError, ngtcp2_strerror(rv)), executor());
      continue;
    }
    stream(id);
    open_waiters_.complete_front(id, executor());
  }
}

void ConnState::op_established(std::uint64_t id, asio::any_completion_handler<void(TransportResult<void>)> h) {
  using R = TransportResult<void>;
  if (phase_ == Phase::Established) return finish(std::move(h), R{}, executor());
  if (close_error_) return finish(std::move(h), R(std::unexpected(*close_error_)), executor());
  established_waiters_.push(id, std::move(h), executor());
}

void ConnState::op_open_bi(std::uint64_t id, asio::any_completion_handler<void(TransportResult<std::int64_t>)> h) {
  using R = TransportResult<std::int64_t>;
  if (close_error_) return finish(std::move(h), R(std::unexpected(*close_error_)), executor());
  open_waiters_.push(id, std::move(h), executor());
  try_open_pending();
  flush();
}

void ConnState::op_accept_bi(std::uint64_t id, asio::any_completion_handler<void(TransportResult<std::int64_t>)> h) {
  using R = TransportResult<std::int64_t>;
  if (!incoming_bidi_.empty()) {
    const std::int64_t sid = incoming_bidi_.front();
    incoming_bidi_.pop_front();
    return finish(std::move(h), R(sid), executor());
  }
  if (close_error_) return finish(std::move(h), R(std::unexpected(*close_error_)), executor());
  accept_waiters_.push(id, std::move(h), executor());
}

void ConnState::op_read(std::uint64_t id, std::int64_t sid, std::span<std::uint8_t> out,
                        asio::any_completion_handler<void(TransportResult<void>)> h) {
  auto it = streams_.find(sid);
  if (it == streams_.end()) return finish(std::move(h), failed<void>(Kind::InvalidUse, "unknown stream"), executor());
  StreamState& s = it->second;
  if (s.read_op) {
    return finish(std::move(h), failed<void>(Kind::InvalidUse, "another read is pending on the stream"), executor());
  }
  s.read_op.emplace(StreamState::ReadOp{id, out, 0, std::move(h), asio::make_work_guard(executor())});
  deliver_reads(sid, s);
  flush();
}

void ConnState::op_write(std::uint64_t id, std::int64_t sid, std::vector<std::uint8_t> data,
                         asio::any_completion_handler<void(TransportResult<void>)> h) {
  using R = TransportResult<void>;
  auto it = streams_.find(sid);
  if (it == streams_.end()) return finish(std::move(h), failed<void>(Kind::InvalidUse, "unknown stream"), executor());
  StreamState& s = it->second;
  if (close_error_) return finish(std::move(h), R(std::unexpected(*close_error_)), executor());
  if (s.stop_code) {
    return finish(std::move(h),
                  failed<void>(Kind::StreamStopped, std::format("stream stopped by peer: error {}", *s.stop_code),
                               *s.stop_code),
                  executor());
  }
  if (s.send_closed || s.fin_wanted) {
    return finish(std::move(h), failed<void>(Kind::InvalidUse, "stream already finished"), executor());
  }
  if (!data.empty()) {
    send_buffered_ += data.size();
    s.send_chunks.push_back(std::move(data));
  }
  write_waiters_.push_back(WriteWait{id, sid, std::move(h), asio::make_work_guard(executor())});
  flush();
  complete_writes();
}

void ConnState::op_finish(std::int64_t sid) {
  auto it = streams_.find(sid);
  if (it == streams_.end() || it->second.send_closed) return;
  it->second.fin_wanted = true;
  flush();
}

TransportResult<void> ConnState::op_send_datagram(std::vector<std::uint8_t> datagram) {
  if (close_error_) return std::unexpected(*close_error_);
  dgram_out_bytes_ += datagram.size();
  dgram_out_.push_back(std::move(datagram));
  while (dgram_out_bytes_ > options_.datagram_send_buffer && dgram_out_.size() > 1) {
    dgram_out_bytes_ -= dgram_out_.front().size();
    dgram_out_.pop_front();
  }
  flush();
  return {};
}

void ConnState::op_recv_datagram(std::uint64_t id,
                                 asio::any_completion_handler<void(TransportResult<std::vector<std::uint8_t>>)> h) {
  using R = TransportResult<std::vector<std::uint8_t>>;
  if (!dgram_in_.empty()) {
    std::vector<std::uint8_t> d = std::move(dgram_in_.front());
    dgram_in_.pop_front();
    dgram_in_bytes_ -= d.size();
    return finish(std::move(h), R(std::move(d)), executor());
  }
  if (close_error_) return finish(std::move(h), R(std::unexpected(*close_error_)), executor());
  dgram_waiters_.push(id, std::move(h), executor());
}

void ConnState::op_closed(std::uint64_t id, asio::any_completion_handler<void(CloseInfo)> h) {
  if (close_error_) return finish(std::move(h), close_info(), executor());
  closed_waiters_.push(id, std::move(h), executor());
}

void ConnState::op_close(std::uint64_t code, std::string_view reason) {
  if (phase_ != Phase::Handshaking && phase_ != Phase::Established) return;
  ngtcp2_ccerr err;
  ngtcp2_ccerr_default(&err);
  ngtcp2_ccerr_set_application_error(&err, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  send_close(err, CloseInfo::Origin::Local,
             TransportError(Kind::ClosedLocally, std::format("closed locally: application error {}", code), code,
                            std::string(reason)));
}

void ConnState::cancel(std::uint64_t id) {
  const auto ex = executor();
  const TransportError cancelled = failure(TransportError(Kind::Cancelled, kCancelled));
  if (established_waiters_.complete(id, std::unexpected(cancelled), ex)) return;
  if (open_waiters_.complete(id, std::unexpected(cancelled), ex)) return;
  if (accept_waiters_.complete(id, std::unexpected(cancelled), ex)) return;
  if (dgram_waiters_.complete(id, std::unexpected(cancelled), ex)) return;
  if (closed_waiters_.complete(id, CloseInfo{CloseInfo::Origin::Reset, 0, {}, kCancelled}, ex)) return;
  for (auto& [sid, s] : streams_) {
    if (s.read_op && s.read_op->id == id) {
      auto handler = std::move(s.read_op->handler);
      s.read_op.reset();
      finish(std::move(handler), TransportResult<void>(std::unexpected(cancelled)), ex);
      return;
    }
  }
  for (auto it = write_waiters_.begin(); it != write_waiters_.end(); ++it) {
    if (it->id != id) continue;
    auto handler = std::move(it->handler);
    write_waiters_.erase(it);
    finish(std::move(handler), TransportResult<void>(std::unexpected(cancelled)), ex);
    return;
  }
}

}  // namespace lumivar::core::quic::detail
