#include "core/packet/packet_crypto.h"

#include <cstring>

#include <gnutls/crypto.h>

#include "core/support/secret_wipe.h"
#include "core/support/log.h"

namespace lumivar::core::packet {
namespace {

constexpr std::string_view kLog = "lumivar_core::packet";

// The most a GCM body (ciphertext and tag) may hold.
constexpr std::uint64_t kMaxBodyBytes = (std::uint64_t{1} << 36) + 32;

}  // namespace

// The AEAD interface, not the piecemeal one: on x86-64 only it reaches the
// library's stitched AES-NI + PCLMUL (AVX) routine, which interleaves the
// counter-mode and GHASH passes.
struct PacketCrypto::Cipher {
  gnutls_aead_cipher_hd_t handle = nullptr;
  ~Cipher() {
    // Deinit wipes the key schedule and the hash key.
    if (handle != nullptr) gnutls_aead_cipher_deinit(handle);
  }
};

NoncePrefix nonce_prefix(std::uint32_t session_id, unsigned role_bit) {
  return {static_cast<std::uint8_t>(((role_bit & 1u) << 7) | (session_id & 0x7Fu)),
          static_cast<std::uint8_t>((session_id >> 8) & 0xFFu), static_cast<std::uint8_t>((session_id >> 16) & 0xFFu),
          static_cast<std::uint8_t>(session_id >> 24)};
}

std::array<std::uint8_t, kNonceBytes> datagram_nonce(const NoncePrefix& prefix, std::uint64_t seq) {
  std::array<std::uint8_t, kNonceBytes> nonce{};
  std::memcpy(nonce.data(), prefix.data(), kNoncePrefixBytes);
  for (std::size_t i = 0; i < kSeqBytes; ++i) nonce[kNoncePrefixBytes + i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  return nonce;
}

PacketCrypto::PacketCrypto(const SessionKey& session_key, std::uint32_t session_id, Role role)
    : cipher_(std::make_unique<Cipher>()),
      send_prefix_(nonce_prefix(session_id, static_cast<unsigned>(role))),
      recv_prefix_(nonce_prefix(session_id, static_cast<unsigned>(role) ^ 1u)) {
  SessionKey key = session_key;
  const gnutls_datum_t key_datum{key.data(), static_cast<unsigned>(key.size())};
  const int rc = gnutls_aead_cipher_init(&cipher_->handle, GNUTLS_CIPHER_AES_128_GCM, &key_datum);
  wipe_secret(key.data(), key.size());
  // Only a library without AES-128-GCM or out of memory refuses this; no
  // session can work then.
  if (rc < 0) log::fatal(kLog, "AES-128-GCM is not available");
}

PacketCrypto::~PacketCrypto() {
  // The prefixes hold 31 bits of the session id, which is as secret as the id.
  wipe_secret(send_prefix_.data(), send_prefix_.size());
  wipe_secret(recv_prefix_.data(), recv_prefix_.size());
}
PacketCrypto::PacketCrypto(PacketCrypto&&) noexcept = default;
PacketCrypto& PacketCrypto::operator=(PacketCrypto&&) noexcept = default;

Result<std::vector<std::uint8_t>> PacketCrypto::open(std::uint64_t seq, std::span<const std::uint8_t> body) {
  // Checked before the copy, so a body that cannot be opened costs no allocation.
  if (body.size() < kTagBytes || body.size() > kMaxBodyBytes) return fail(CoreError::crypto());
  std::vector<std::uint8_t> buf(body.begin(), body.end());
  auto opened = open_in_place(seq, buf);
  if (!opened) return fail(opened.error());
  buf.resize(opened->size());
  return buf;
}

Result<std::span<std::uint8_t>> PacketCrypto::open_in_place(std::uint64_t seq, std::span<std::uint8_t> body) {
  if (body.size() < kTagBytes || body.size() > kMaxBodyBytes) return fail(CoreError::crypto());
  const std::size_t text_len = body.size() - kTagBytes;
  const auto nonce = datagram_nonce(recv_prefix_, seq);
  const std::uint8_t* aad = nonce.data() + kNoncePrefixBytes;

  // In place: the plaintext overwrites the ciphertext and the tag behind it
  // is read only after. The library computes the expected tag and compares
  // it in constant time (gnutls_memcmp) before reporting success.
  std::size_t plain_len = text_len;
  const int rc = gnutls_aead_cipher_decrypt(cipher_->handle, nonce.data(), nonce.size(), aad, kSeqBytes, kTagBytes,
                                            body.data(), body.size(), body.data(), &plain_len);
  if (rc != 0 || plain_len != text_len) {
    // Unauthenticated plaintext never leaves this function.
    wipe_secret(body.data(), body.size());
    return fail(CoreError::crypto());
  }
  return body.first(text_len);
}

}  // namespace lumivar::core::packet
