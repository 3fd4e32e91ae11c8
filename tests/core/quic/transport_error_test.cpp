#include "core/quic/transport_error.h"

#include <gtest/gtest.h>

namespace lumivar::core::quic {
namespace {

using Kind = TransportError::Kind;

// Where the core reports a transport failure, only a refused pin and a
// connection that never started get errors of their own; the rest keep the
// transport's words as an I/O error.
TEST(TransportError, BecomesTheCoreErrorOfItsKind) {
  const struct {
    Kind kind;
    const char* description;
    const char* core;
  } cases[] = {
      {Kind::CertificateRefused, "TLS handshake failed: Certificate is bad (alert 42)", "Crypto"},
      {Kind::ConnectRefused, "invalid remote address", "InvalidArg(\"connect\")"},
      {Kind::Setup, "client cert pem: no certificate found",
       "Io(Custom { kind: Other, error: \"client cert pem: no certificate found\" })"},
      {Kind::IdleTimeout, "timed out", "Io(Custom { kind: Other, error: \"timed out\" })"},
      {Kind::ClosedByPeer, "closed by peer: application error 7: host \"leaving\"",
       "Io(Custom { kind: Other, error: \"closed by peer: application error 7: host \\\"leaving\\\"\" })"},
      {Kind::AlpnRefused, "TLS handshake failed: No supported application protocol could be negotiated (alert 120)",
       "Io(Custom { kind: Other, error: \"TLS handshake failed: No supported application protocol could be "
       "negotiated (alert 120)\" })"},
      {Kind::StreamFinished, "stream finished early", "Io(Custom { kind: Other, error: \"stream finished early\" })"},
  };
  for (const auto& c : cases) {
    const TransportError e(c.kind, c.description);
    EXPECT_EQ(to_core_error(e).debug(), c.core) << c.description;
    // Its own text form is that of the I/O error it becomes.
    if (c.kind != Kind::CertificateRefused && c.kind != Kind::ConnectRefused) {
      EXPECT_EQ("Io(" + e.debug() + ")", c.core) << c.description;
    }
  }
}

TEST(TransportError, WithKindKeepsEverythingElse) {
  const TransportError e(Kind::TlsAlert, "TLS handshake failed", 0x12a, "why");
  const TransportError refused = e.with_kind(Kind::CertificateRefused);
  EXPECT_EQ(refused.kind(), Kind::CertificateRefused);
  EXPECT_EQ(refused.description(), e.description());
  EXPECT_EQ(refused.code(), e.code());
  EXPECT_EQ(refused.reason(), e.reason());
}

}  // namespace
}  // namespace lumivar::core::quic
