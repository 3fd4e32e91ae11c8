#pragma once
// Reference AES-128-GCM sealing with nettle, a second implementation in the
// build root, so the tests do not check our cipher code with itself. The
// nonce and the additional data are built here from the datagram rules, not
// with the helpers under test.

#include <nettle/gcm.h>

#include <array>
#include <cstdint>
#include <vector>

namespace lumivar::core::packet::testing {

inline std::vector<std::uint8_t> nettle_gcm(const std::array<std::uint8_t, 16>& key, const std::uint8_t* nonce12,
                                            const std::uint8_t* aad, std::size_t aad_len,
                                            const std::vector<std::uint8_t>& plaintext) {
  gcm_aes128_ctx ctx;
  gcm_aes128_set_key(&ctx, key.data());
  gcm_aes128_set_iv(&ctx, 12, nonce12);
  gcm_aes128_update(&ctx, aad_len, aad);
  std::vector<std::uint8_t> out(plaintext.size() + 16);
  gcm_aes128_encrypt(&ctx, plaintext.size(), out.data(), plaintext.data());
  gcm_aes128_digest(&ctx, 16, out.data() + plaintext.size());
  return out;
}

// A whole data datagram as the host writes it: 8 big-endian sequence bytes,
// ciphertext, tag, under the nonce prefix given byte by byte.
inline std::vector<std::uint8_t> reference_datagram(const std::array<std::uint8_t, 16>& key,
                                                    const std::array<std::uint8_t, 4>& prefix, std::uint64_t seq,
                                                    const std::vector<std::uint8_t>& plaintext) {
  std::uint8_t seq_be[8];
  for (int i = 0; i < 8; ++i) seq_be[i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  std::uint8_t nonce[12];
  for (int i = 0; i < 4; ++i) nonce[i] = prefix[static_cast<std::size_t>(i)];
  for (int i = 0; i < 8; ++i) nonce[4 + i] = seq_be[i];
  const auto body = nettle_gcm(key, nonce, seq_be, 8, plaintext);
  std::vector<std::uint8_t> out(seq_be, seq_be + 8);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace lumivar::core::packet::testing
