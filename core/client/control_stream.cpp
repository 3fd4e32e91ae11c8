/*
 * Moves whole control messages over a QUIC stream, each behind a length prefix.
 */
#include "core/client/control_stream.h"

namespace lumivar::core::client {

asio::awaitable<quic::TransportResult<Bytes>> async_read_control_frame(quic::Stream& stream) {
  std::array<std::uint8_t, kFrameHeaderBytes> prefix{};
  if (auto r = co_await stream.read_exact(prefix); !r) co_return std::unexpected(r.error());
  Bytes message(parse_frame_length(prefix));
  // A zero length is a valid frame and yields an empty message without a second read.
  if (!message.empty()) {
    if (auto r = co_await stream.read_exact(message); !r) co_return std::unexpected(r.error());
  }
  co_return message;
}

asio::awaitable<quic::TransportResult<void>> async_write_control_frame(quic::Stream& stream, ByteSpan message) {
  // The coroutine owns the frame, so its bytes last until write_all finishes.
  const Bytes frame = encode_control_frame(message);
  co_return co_await stream.write_all(frame);
}

}  // namespace lumivar::core::client
