/*
 * Obtains a self-signed certificate and key from the QUIC layer, and turns a PEM certificate into
 * a SHA-256 fingerprint and its hex text.
 */
#include "core/client/client_identity.h"

#include <chrono>

#include "core/quic/certificate.h"
#include "core/support/hex.h"
#include "core/support/sha256.h"

namespace lumivar::core::client {
namespace {

constexpr std::string_view kSanDnsName = "lumivar-client";
constexpr std::string_view kCommonName = "lumivar-client";
// The certificate is backdated a day so that a host whose clock runs behind
// still sees it as valid.
constexpr std::chrono::seconds kBackdate = std::chrono::hours(24);

std::unexpected<std::string> pem_error(std::string_view what) {
  return std::unexpected(std::string("cert pem: ") + std::string(what));
}

}  // namespace

std::expected<ClientIdentity, std::string> generate_client_identity() {
  auto pem = quic::generate_client_certificate(
      {.common_name = kCommonName, .dns_name = kSanDnsName, .backdate = kBackdate});
  if (!pem) return std::unexpected("self-signed cert: " + pem.error());
  return ClientIdentity{.cert_pem = pem->cert_pem, .key_pem = pem->key_pem};
}

std::expected<Fingerprint, std::string> cert_fingerprint(std::string_view pem) {
  // PEM text is decoded to DER before hashing, so line breaks and text around the block do not
  // change the fingerprint. Each step returns its own error, and hashing starts only when both
  // have succeeded.
  const auto block = quic::first_pem_block(pem, {"CERTIFICATE"});
  if (!block) return pem_error("no certificate block found");
  const auto der = quic::certificate_der(*block);
  if (!der) return pem_error(der.error());
  // Zero bytes would still hash to a well-formed digest, so an empty block has to be refused here.
  if (der->empty()) return pem_error("empty certificate block");
  return sha256(*der);
}

std::string fingerprint_hex(const Fingerprint& fp) { return to_hex(fp); }

}  // namespace lumivar::core::client
