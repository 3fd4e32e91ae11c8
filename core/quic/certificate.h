#pragma once
// Certificates as PEM text, for the identities the transport presents: a
// fresh self-signed client certificate with its key, and the DER bytes of a
// certificate block (what fingerprints are taken over).

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumivar::core::quic {

// What a self-signed client certificate says about its holder.
struct CertificateSubject {
  std::string_view common_name;
  std::string_view dns_name;      // the only subject alternative name
  std::chrono::seconds backdate;  // activation this long before now
};

struct CertificatePem {
  std::string cert_pem;  // one CERTIFICATE block
  std::string key_pem;   // PKCS#8 private key, wiped when this goes

  CertificatePem() = default;
  CertificatePem(const CertificatePem&) = default;
  CertificatePem& operator=(const CertificatePem&) = default;
  ~CertificatePem();
};

// A fresh ECDSA P-256 key from the OS random source and a version 3
// certificate signed by it with ECDSA and SHA-256: a random positive 16-byte
// serial, no well-defined expiry, no CA, digital signature only, for TLS
// clients. The error is the generator's description.
std::expected<CertificatePem, std::string> generate_client_certificate(const CertificateSubject& subject);

// The first PEM block of one of `labels` in `text`, whole (BEGIN line to END
// line). What the TLS stack is given as the identity, and what its
// fingerprint is taken over, so the two always name the same certificate.
std::optional<std::string_view> first_pem_block(std::string_view text, std::initializer_list<std::string_view> labels);

// The DER bytes inside one PEM CERTIFICATE block (armour lines included).
// The error is the reader's description.
std::expected<std::vector<std::uint8_t>, std::string> certificate_der(std::string_view pem_block);

}  // namespace lumivar::core::quic
