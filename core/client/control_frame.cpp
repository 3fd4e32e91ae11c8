/*
 * Encodes and decodes length-prefixed control messages, for blocking streams and for chunks
 * arriving piecemeal. The decoder appends chunks to one buffer and advances an offset past each
 * message it returns; the used bytes are erased later.
 */
#include "core/client/control_frame.h"

#include <algorithm>

namespace lumivar::core::client {

std::uint16_t parse_frame_length(std::span<const std::uint8_t, kFrameHeaderBytes> prefix) {
  // Low byte first: 2C 01 gives 0x2C + 0x100 = 300.
  return static_cast<std::uint16_t>(prefix[0] | (prefix[1] << 8));
}

Bytes encode_control_frame(ByteSpan message) {
  Bytes frame;
  frame.reserve(kFrameHeaderBytes + message.size());
  const auto length = static_cast<std::uint16_t>(message.size());
  frame.push_back(static_cast<std::uint8_t>(length & 0xFF));
  frame.push_back(static_cast<std::uint8_t>(length >> 8));
  frame.insert(frame.end(), message.begin(), message.end());
  return frame;
}

IoResult<Bytes> read_control_frame(ByteStream& stream) {
  std::array<std::uint8_t, kFrameHeaderBytes> prefix{};
  if (auto r = stream.read_exact(prefix); !r) return std::unexpected(std::move(r.error()));
  Bytes message(parse_frame_length(prefix));
  if (!message.empty()) {
    if (auto r = stream.read_exact(message); !r) return std::unexpected(std::move(r.error()));
  }
  return message;
}

IoResult<void> write_control_frame(ByteStream& stream, ByteSpan message) {
  const Bytes frame = encode_control_frame(message);
  return stream.write_all(frame);
}

void ControlFrameDecoder::feed(ByteSpan chunk) {
  // Drop what earlier messages used before growing, so a long-lived decoder
  // holds at most one partial frame plus the new chunk.
  if (consumed_ > 0) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
    consumed_ = 0;
  }
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
}

// One chunk may complete several messages, so callers repeat this until it gives nullopt. The
// result is a copy and stays valid after the next feed.
std::optional<Bytes> ControlFrameDecoder::next() {
  const std::size_t available = buffer_.size() - consumed_;
  if (available < kFrameHeaderBytes) return std::nullopt;
  const std::uint8_t* start = buffer_.data() + consumed_;
  const std::size_t length = parse_frame_length(std::span<const std::uint8_t, kFrameHeaderBytes>(start, kFrameHeaderBytes));
  // Nothing is consumed for a partial frame, so its prefix is read again next time. With 03 00 and
  // two body bytes, 4 < 5 gives nullopt; one more byte completes it.
  if (available < kFrameHeaderBytes + length) return std::nullopt;
  Bytes message(start + kFrameHeaderBytes, start + kFrameHeaderBytes + length);
  consumed_ += kFrameHeaderBytes + length;
  // Once everything is used, resetting here spares the next feed its erase.
  if (consumed_ == buffer_.size()) {
    buffer_.clear();
    consumed_ = 0;
  }
  return message;
}

}  // namespace lumivar::core::client
