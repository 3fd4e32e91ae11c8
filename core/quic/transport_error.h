#pragma once
// TransportError: the one error of the QUIC layer. Its kind says what went
// wrong in terms a caller acts on; its description is the text every failure
// carries to users and logs, and it reads exactly as the transport has
// always worded it. to_core_error is the one place it becomes a CoreError.

#include <cstdint>
#include <expected>
#include <string>

#include "core/support/core_error.h"
#include "core/support/debug_text.h"

namespace lumivar::core::quic {

class TransportError {
 public:
  enum class Kind {
    Setup,               // an endpoint or connection could not be set up
    ConnectRefused,      // a connection could not start (address, a second connection, set-up)
    NotConnected,        // no connection or stream to act on, or it has ended
    InvalidUse,          // an unknown stream, a second read, a write after finishing
    CertificateRefused,  // the host's certificate is not the pinned one
    AlpnRefused,         // no application protocol in common
    TlsAlert,            // the TLS handshake failed with an alert, ours or the peer's
    IdleTimeout,         // the peer fell silent for the idle time-out
    ClosedByPeer,        // the peer closed with an application code and reason
    AbortedByPeer,       // the peer closed with a transport error code and reason
    ClosedLocally,       // this side closed with an application code and reason
    ProtocolError,       // this side's transport gave up
    Dropped,             // a stateless reset, or the endpoint went away
    Cancelled,           // the operation that waited was cancelled
    StreamReset,         // the peer reset the stream (code)
    StreamStopped,       // the peer asked us to stop sending (code)
    StreamFinished,      // the stream ended before the read was filled
    DatagramRefused,     // the peer takes no datagrams, or this one can never fit
  };

  TransportError(Kind kind, std::string description, std::uint64_t code = 0, std::string reason = {})
      : kind_(kind), code_(code), reason_(std::move(reason)), description_(std::move(description)) {}

  Kind kind() const { return kind_; }
  // The close or stream error code, where the kind has one; else 0.
  std::uint64_t code() const { return code_; }
  // The reason phrase of a close; else empty.
  const std::string& reason() const { return reason_; }
  const std::string& description() const { return description_; }

  // The same error, of another kind.
  TransportError with_kind(Kind kind) const;

  // As an I/O error of kind Other: Custom { kind: Other, error: "..." }.
  DebugNode debug_node() const;
  std::string debug() const { return debug_node().plain(); }

  friend bool operator==(const TransportError&, const TransportError&) = default;

 private:
  Kind kind_;
  std::uint64_t code_;
  std::string reason_;
  std::string description_;
};

template <typename T>
using TransportResult = std::expected<T, TransportError>;

// Crypto for a refused pin, InvalidArg("connect") for a connection that
// could not start, and Io (the description as an error of kind Other) for
// everything else.
CoreError to_core_error(const TransportError& error);

}  // namespace lumivar::core::quic
