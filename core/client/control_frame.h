#pragma once
// Framing of the control stream: every message travels as a 16-bit
// little-endian length followed by that many bytes. The framing is offered in
// three forms so that every kind of caller can use the same rules:
//   - pure helpers (encode a frame, read the length prefix) for callers that
//     drive their own I/O;
//   - ControlFrameDecoder, an incremental decoder that keeps a partly
//     received frame across calls, for asynchronous readers that may be
//     interrupted between chunks without losing the framing;
//   - read_control_frame / write_control_frame over a blocking ByteStream.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/support/core_error.h"

namespace lumivar::core::client {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::size_t kFrameHeaderBytes = 2;
inline constexpr std::size_t kMaxControlMessageBytes = 65535;

template <typename T>
using IoResult = std::expected<T, IoError>;

// One direction pair of a reliable, ordered byte stream (the QUIC control
// stream, an in-memory pipe in tests). Both calls block until done or failed.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Fills `out` completely. A stream that ends, is reset or fails first
  // gives IoError::other with the stream's own description.
  virtual IoResult<void> read_exact(std::span<std::uint8_t> out) = 0;
  // Writes every byte of `data`, or fails with IoError::other.
  virtual IoResult<void> write_all(ByteSpan data) = 0;
};

// The message length carried by a frame's two prefix bytes.
std::uint16_t parse_frame_length(std::span<const std::uint8_t, kFrameHeaderBytes> prefix);

// The two prefix bytes followed by the message, in one buffer. The prefix is
// the low 16 bits of the message length: callers keep messages at or below
// kMaxControlMessageBytes (everything this client writes is far shorter).
Bytes encode_control_frame(ByteSpan message);

// Reads the prefix, then exactly that many bytes (an empty message for a
// zero length). Waits as long as the stream delivers nothing.
IoResult<Bytes> read_control_frame(ByteStream& stream);

// Writes one frame with a single write_all call.
IoResult<void> write_control_frame(ByteStream& stream, ByteSpan message);

// Splits a byte stream delivered in arbitrary chunks into messages.
class ControlFrameDecoder {
 public:
  // Appends received bytes; they are consumed by next().
  void feed(ByteSpan chunk);
  // The next complete message, or nullopt until more bytes arrive.
  std::optional<Bytes> next();
  // Bytes fed but not yet returned as part of a message.
  std::size_t buffered() const { return buffer_.size() - consumed_; }

 private:
  Bytes buffer_;
  std::size_t consumed_ = 0;
};

}  // namespace lumivar::core::client
