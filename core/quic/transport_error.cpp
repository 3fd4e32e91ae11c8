/*
 * Turns a TransportError into the forms other layers use: a copy under another kind, a debug tree
 * shaped like an I/O error, and a CoreError picked by kind alone.
 */
#include "core/quic/transport_error.h"

namespace lumivar::core::quic {

TransportError TransportError::with_kind(Kind kind) const {
  TransportError out = *this;
  out.kind_ = kind;
  return out;
}

DebugNode TransportError::debug_node() const { return IoError::other(description_).debug_node(); }

CoreError to_core_error(const TransportError& error) {
  switch (error.kind()) {
    case TransportError::Kind::CertificateRefused: return CoreError::crypto();
    case TransportError::Kind::ConnectRefused: return CoreError::invalid_arg("connect");
    // Only the description survives here; code and reason are dropped.
    default: return CoreError::io(IoError::other(error.description()));
  }
}

}  // namespace lumivar::core::quic
