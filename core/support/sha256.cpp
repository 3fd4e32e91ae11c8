/*
 * One-shot SHA-256 and HMAC-SHA-256 over GnuTLS, with digests returned by value and library errors
 * treated as fatal, plus a comparison for secrets.
 */
#include "core/support/sha256.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "core/support/log.h"

namespace lumivar::core {
namespace {

constexpr std::string_view kLog = "lumivar_core::support";

// GnuTLS wants a pointer even for an empty input.
const std::uint8_t* data_or_dummy(std::span<const std::uint8_t> bytes) {
  // Static, so the address stays valid after the return. The size passed beside it is still 0, so
  // the byte is not read.
  static constexpr std::uint8_t kNothing = 0;
  return bytes.empty() ? &kNothing : bytes.data();
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  if (gnutls_hash_fast(GNUTLS_DIG_SHA256, data_or_dummy(data), data.size(), out.data()) < 0)
    log::fatal(kLog, "SHA-256 unavailable");
  return out;
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  Sha256Digest out{};
  if (gnutls_hmac_fast(GNUTLS_MAC_SHA256, data_or_dummy(key), key.size(), data_or_dummy(message), message.size(),
                       out.data()) < 0)
    log::fatal(kLog, "HMAC-SHA-256 unavailable");
  return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Only the contents are kept from showing in the timing: a size mismatch returns before any byte
  // is compared.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return gnutls_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace lumivar::core
