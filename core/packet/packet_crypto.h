#pragma once
// PacketCrypto opens the data datagrams of one session: AES-128-GCM under the
// session key, a 12-byte nonce of a 4-byte prefix that names the sending side
// and the datagram's 8 sequence bytes, and those 8 bytes as the additional
// authenticated data.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/packet/role.h"
#include "core/support/core_error.h"

namespace lumivar::core::packet {

inline constexpr std::size_t kSessionKeyBytes = 16;
inline constexpr std::size_t kSeqBytes = 8;
inline constexpr std::size_t kTagBytes = 16;
inline constexpr std::size_t kNoncePrefixBytes = 4;
inline constexpr std::size_t kNonceBytes = kNoncePrefixBytes + kSeqBytes;

using SessionKey = std::array<std::uint8_t, kSessionKeyBytes>;
using NoncePrefix = std::array<std::uint8_t, kNoncePrefixBytes>;

// session_id little-endian with the top bit of its lowest byte replaced by
// the role bit (0 for datagrams the host sends, 1 for a client's).
NoncePrefix nonce_prefix(std::uint32_t session_id, unsigned role_bit);

// The 12-byte nonce of a datagram with sequence number `seq`.
std::array<std::uint8_t, kNonceBytes> datagram_nonce(const NoncePrefix& prefix, std::uint64_t seq);

class PacketCrypto {
 public:
  PacketCrypto(const SessionKey& session_key, std::uint32_t session_id, Role role);
  ~PacketCrypto();
  PacketCrypto(PacketCrypto&&) noexcept;
  PacketCrypto& operator=(PacketCrypto&&) noexcept;

  const NoncePrefix& send_prefix() const { return send_prefix_; }
  const NoncePrefix& recv_prefix() const { return recv_prefix_; }

  // The plaintext of a datagram with sequence number `seq` whose `body` is
  // the ciphertext followed by the 16-byte tag, or Crypto. Makes exactly one
  // allocation (the returned buffer) and decrypts in place. Not for
  // concurrent use: the cipher context carries per-message state.
  Result<std::vector<std::uint8_t>> open(std::uint64_t seq, std::span<const std::uint8_t> body);
  // The same without the copy: the plaintext replaces the ciphertext where
  // it lies and is the first body.size() - 16 bytes of `body`. On Crypto the
  // body is wiped, so no unauthenticated plaintext stays behind.
  Result<std::span<std::uint8_t>> open_in_place(std::uint64_t seq, std::span<std::uint8_t> body);

 private:
  struct Cipher;
  std::unique_ptr<Cipher> cipher_;
  NoncePrefix send_prefix_;
  NoncePrefix recv_prefix_;
};

}  // namespace lumivar::core::packet
