#pragma once
// GnuTLS side of the transport (internal to core/quic): credentials,
// priorities and per-connection sessions for both roles.

#include <gnutls/gnutls.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/quic/pin_verify.h"
#include "core/quic/quic.h"
#include "core/quic/transport_error.h"

namespace lumivar::core::quic::detail {

// TLS 1.3 only; the suites, groups and signature schemes the endpoint offers,
// in order of preference. The middlebox-compatibility mode has no place in
// QUIC.
inline constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:"
    "-SIGN-ALL:+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-EDDSA-ED25519:"
    "+SIGN-RSA-PSS-RSAE-SHA512:+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-SHA256:"
    "+SIGN-RSA-SHA512:+SIGN-RSA-SHA384:+SIGN-RSA-SHA256:"
    "%DISABLE_TLS13_COMPAT_MODE";

class TlsConfig {
 public:
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  // Client: the pin check replaces chain verification; the identity, when
  // given, is offered whatever the server asks for.
  static TransportResult<std::shared_ptr<TlsConfig>> client(std::optional<Fingerprint> pin,
                                                            std::shared_ptr<ObservedSlot> observed,
                                                            std::optional<IdentityPem> identity);
  // Server: presents `identity`, requests (does not require) a client
  // certificate. `unchecked_key` lets a test present a key that does not
  // belong to the certificate.
  static TransportResult<std::shared_ptr<TlsConfig>> server(IdentityPem identity, bool unchecked_key);

  bool is_server() const { return server_; }
  const std::optional<PinVerify>& verifier() const { return verify_; }
  gnutls_certificate_credentials_t credentials() const { return cred_; }
  gnutls_priority_t priority() const { return priority_; }

 private:
  TlsConfig() = default;
  bool server_ = false;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
  std::optional<PinVerify> verify_;
};

}  // namespace lumivar::core::quic::detail
