/*
 * Fills a caller's buffer with random bytes of GnuTLS's key-grade level and treats a failed draw
 * as fatal.
 */
#include "core/support/secure_random.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include "core/support/log.h"

namespace lumivar::core {

void fill_secure_random(std::span<std::uint8_t> out) {
  // An empty span may carry a null pointer, so it never reaches GnuTLS.
  if (out.empty()) return;
  if (gnutls_rnd(GNUTLS_RND_KEY, out.data(), out.size()) < 0) log::fatal("lumivar_core::support", "random source failed");
}

}  // namespace lumivar::core
