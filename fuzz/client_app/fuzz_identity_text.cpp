// Any text as identity files and as a fingerprint: the PEM block reader
// returns a whole block of the asked label from inside the text; the
// fingerprint of a text is that of its first certificate block; an identity
// the TLS stack accepts presents exactly the certificate whose fingerprint
// the client computes (what pairing proves to the host); the fingerprint
// text reads back as itself.
//
// Input: the certificate text, a NUL byte, the key text (without a NUL the
// whole input is both).

#include <gnutls/gnutls.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "client/fingerprint_text.h"
#include "core/client/client_identity.h"
#include "core/quic/certificate.h"
#include "core/quic/tls.h"
#include "core/support/sha256.h"

using namespace lumivar;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

constexpr std::initializer_list<std::string_view> kKeyLabels = {"PRIVATE KEY", "EC PRIVATE KEY", "RSA PRIVATE KEY"};

// A block found is a substring of the text, framed by the BEGIN and END
// lines of one of the labels.
void check_block(std::string_view text, std::initializer_list<std::string_view> labels) {
  const auto block = core::quic::first_pem_block(text, labels);
  if (!block) return;
  require(block->data() >= text.data() && block->data() + block->size() <= text.data() + text.size());
  bool framed = false;
  for (std::string_view label : labels) {
    const std::string begin = "-----BEGIN " + std::string(label) + "-----";
    const std::string end = "-----END " + std::string(label) + "-----";
    framed = framed || (block->starts_with(begin) && block->ends_with(end) && block->size() >= begin.size() + end.size());
  }
  require(framed);
}

void check_fingerprint(std::string_view text) {
  const auto fp = core::client::cert_fingerprint(text);
  if (!fp) {
    require(fp.error().starts_with("cert pem: "));
    return;
  }
  const auto block = core::quic::first_pem_block(text, {"CERTIFICATE"});
  require(block.has_value());
  require(core::client::cert_fingerprint(*block) == fp);
}

// The identity as the client's transport loads it.
void check_identity(std::string_view cert, std::string_view key) {
  auto config = core::quic::detail::TlsConfig::client(std::nullopt, std::make_shared<core::quic::ObservedSlot>(),
                                                      core::quic::IdentityPem{cert, key});
  if (!config) return;
  require(core::quic::first_pem_block(cert, {"CERTIFICATE"}).has_value());
  require(core::quic::first_pem_block(key, kKeyLabels).has_value());
  gnutls_datum_t presented{};
  require(gnutls_certificate_get_crt_raw((*config)->credentials(), 0, 0, &presented) == 0);
  const auto fp = core::client::cert_fingerprint(cert);
  require(fp.has_value());
  require(*fp == core::sha256(std::span<const std::uint8_t>(presented.data, presented.size)));
}

void check_fp_text(std::string_view text) {
  const auto fp = client::parse_fp_hex(text);
  const bool is_hex = text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  require(fp.has_value() == is_hex);
  if (!fp) return;
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  require(client::fp_to_hex(*fp) == lower);
  require(core::client::fingerprint_hex(*fp) == lower);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nul = input.find('\0');
  const std::string_view cert = input.substr(0, nul);
  const std::string_view key = nul == std::string_view::npos ? input : input.substr(nul + 1);

  check_block(cert, {"CERTIFICATE"});
  check_block(key, kKeyLabels);
  check_fingerprint(cert);
  check_identity(cert, key);
  check_fp_text(cert);
  if (cert.size() >= 64) check_fp_text(cert.substr(0, 64));
  return 0;
}
