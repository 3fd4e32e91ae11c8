/*
 * Seals datagrams with AES-128-GCM through GnuTLS, holding one cipher handle and one nonce prefix
 * per sealer. Both seal methods share one path, which builds the datagram in the output buffer and
 * encrypts it in place. The caller supplies the sequence number and must not repeat one under the
 * same key and prefix, since GCM depends on unique nonces.
 */
#include "testhost/seal/host_seal.h"

#include <cstdlib>
#include <cstring>

#include <gnutls/crypto.h>

#include "core/support/log.h"

namespace lumivar::testhost {

using core::packet::kSeqBytes;
using core::packet::kTagBytes;

struct HostSealer::Cipher {
  gnutls_aead_cipher_hd_t handle = nullptr;
  ~Cipher() {
    if (handle != nullptr) gnutls_aead_cipher_deinit(handle);
  }
};

HostSealer::HostSealer(const core::packet::SessionKey& session_key, std::uint32_t session_id, core::packet::Role role)
    : cipher_(std::make_unique<Cipher>()),
      send_prefix_(core::packet::nonce_prefix(session_id, static_cast<unsigned>(role))) {
  // gnutls_datum_t takes a non-const pointer, hence the local copy of the key.
  core::packet::SessionKey key = session_key;
  const gnutls_datum_t key_datum{key.data(), static_cast<unsigned>(key.size())};
  if (gnutls_aead_cipher_init(&cipher_->handle, GNUTLS_CIPHER_AES_128_GCM, &key_datum) < 0) {
    log::fatal("lumivar_testhost::seal", "AES-128-GCM is not available");
  }
}

HostSealer::~HostSealer() = default;
HostSealer::HostSealer(HostSealer&&) noexcept = default;
HostSealer& HostSealer::operator=(HostSealer&&) noexcept = default;

std::vector<std::uint8_t> HostSealer::seal(std::uint64_t seq, std::span<const std::uint8_t> plaintext) {
  std::vector<std::uint8_t> out;
  seal_into(seq, plaintext, out);
  return out;
}

void HostSealer::seal_into(std::uint64_t seq, std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out) {
  out.resize(kSeqBytes + plaintext.size() + kTagBytes);
  auto nonce = core::packet::datagram_nonce(send_prefix_, seq);
  // The sequence bytes are copied from the nonce's tail, so the two cannot disagree. They are also
  // passed as associated data below, so the tag covers them.
  std::memcpy(out.data(), nonce.data() + core::packet::kNoncePrefixBytes, kSeqBytes);
  if (!plaintext.empty()) std::memcpy(out.data() + kSeqBytes, plaintext.data(), plaintext.size());
  // Capacity on the way in, written length on the way out.
  std::size_t sealed_len = plaintext.size() + kTagBytes;
  if (gnutls_aead_cipher_encrypt(cipher_->handle, nonce.data(), nonce.size(), out.data(), kSeqBytes, kTagBytes,
                                 out.data() + kSeqBytes, plaintext.size(), out.data() + kSeqBytes, &sealed_len) < 0 ||
      sealed_len != plaintext.size() + kTagBytes) {
    log::fatal("lumivar_testhost::seal", "AES-128-GCM sealing failed");
  }
}

}  // namespace lumivar::testhost
