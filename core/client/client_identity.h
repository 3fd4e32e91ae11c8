#pragma once
// The client's self-signed identity and the SHA-256 fingerprint of a
// certificate given as PEM text.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace lumivar::core::client {

struct ClientIdentity {
  std::string cert_pem;  // one certificate block
  std::string key_pem;   // PKCS#8 private key

  friend bool operator==(const ClientIdentity&, const ClientIdentity&) = default;
};

using Fingerprint = std::array<std::uint8_t, 32>;

// A fresh ECDSA P-256 key from the OS random source and a self-signed
// certificate (ECDSA with SHA-256) whose only subject alternative name is the
// DNS name "lumivar-client". Failures read "self-signed cert: " and the
// generator's description.
std::expected<ClientIdentity, std::string> generate_client_identity();

// SHA-256 of the DER of the first certificate block in `pem` (blocks of other
// kinds before it are skipped). Failures read "cert pem: " and the reader's
// description.
std::expected<Fingerprint, std::string> cert_fingerprint(std::string_view pem);

// 64 lower-case hex digits.
std::string fingerprint_hex(const Fingerprint& fp);

}  // namespace lumivar::core::client
