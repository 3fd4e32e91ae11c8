#pragma once
// The host's side of the data datagram: seals a shard plaintext under the
// session key with the host's nonce prefix (role bit 0) and puts the 8-byte
// big-endian sequence number in front and the tag behind.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/packet/packet_crypto.h"

namespace lumivar::testhost {

class HostSealer {
 public:
  HostSealer(const core::packet::SessionKey& session_key, std::uint32_t session_id,
             core::packet::Role role = core::packet::Role::Host);
  ~HostSealer();
  HostSealer(HostSealer&&) noexcept;
  HostSealer& operator=(HostSealer&&) noexcept;

  // 8 sequence bytes, the ciphertext, the tag.
  std::vector<std::uint8_t> seal(std::uint64_t seq, std::span<const std::uint8_t> plaintext);
  // The same into `out` (resized to plaintext + 24 bytes), for senders that
  // reuse their buffers.
  void seal_into(std::uint64_t seq, std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out);

  const core::packet::NoncePrefix& send_prefix() const { return send_prefix_; }

 private:
  struct Cipher;
  std::unique_ptr<Cipher> cipher_;
  core::packet::NoncePrefix send_prefix_;
};

}  // namespace lumivar::testhost
