#pragma once
// The control-stream framing over a QUIC stream, for asynchronous callers.

#include <asio/awaitable.hpp>

#include "core/client/control_frame.h"
#include "core/quic/quic.h"

namespace lumivar::core::client {

// Two length bytes, then that many; errors are the stream's.
asio::awaitable<quic::TransportResult<Bytes>> async_read_control_frame(quic::Stream& stream);
// One write of the length bytes and the message.
asio::awaitable<quic::TransportResult<void>> async_write_control_frame(quic::Stream& stream, ByteSpan message);

}  // namespace lumivar::core::client
