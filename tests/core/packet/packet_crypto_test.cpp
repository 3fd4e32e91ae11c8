/*
 * Checks PacketCrypto mostly with datagrams sealed by a separate nettle implementation, which is
 * itself held against a published vector. A datagram is 8 sequence bytes, ciphertext and a 16-byte
 * tag; the tests cut off the first 8 with body_of and hand the sequence number to open()
 * separately. Changed keys, prefixes, bits and lengths must give the crypto error, and two tests
 * then open a good datagram to show that the context survives failures.
 */
#include "core/packet/packet_crypto.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/support/hex.h"
#include "tests/core/packet/nettle_reference.h"
#include "testhost/seal/host_seal.h"

namespace lumivar::core::packet {
namespace {

using testing::reference_datagram;

// Takes the value without looking at a parse error, so it suits only literals known to be valid
// hex.
std::vector<std::uint8_t> from_hex(std::string_view hex) { return core::from_hex(hex).value(); }

// Repeatable filler: neighbouring bytes differ by 13 modulo 256, so shifted data shows up in a
// comparison. Seed 1 gives 31, 44, 57.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed * 31 + i * 13);
  return v;
}

constexpr SessionKey kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                             0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// Reads the first 8 bytes, most significant first; d must hold at least that many.
std::uint64_t seq_of(const std::vector<std::uint8_t>& d) {
  std::uint64_t s = 0;
  for (int i = 0; i < 8; ++i) s = (s << 8) | d[std::size_t(i)];
  return s;
}

// A view, not a copy: the datagram must outlive it and be at least 8 bytes long.
std::span<const std::uint8_t> body_of(const std::vector<std::uint8_t>& d) { return std::span(d).subspan(8); }

TEST(NettleReference, MatchesThePublishedGcmVector) {
  // The published GCM test case 4 (AES-128, 96-bit IV, 20 bytes of AAD),
  // so the reference below is known to be used right.
  std::array<std::uint8_t, 16> key;
  const auto k = from_hex("feffe9928665731c6d6a8f9467308308");
  std::copy(k.begin(), k.end(), key.begin());
  const auto iv = from_hex("cafebabefacedbaddecaf888");
  const auto aad = from_hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const auto pt = from_hex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de65"
      "7ba637b39");
  const auto expected = from_hex(
      "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac9"
      "73d58e0915bc94fbc3221a5db94fae95ae7121a47");
  // The tag follows the ciphertext: 60 bytes, then 16. As 60 is not a multiple of 16, a partial
  // last block is covered too.
  EXPECT_EQ(testing::nettle_gcm(key, iv.data(), aad.data(), aad.size(), pt), expected);
}

// The role bit replaces bit 7 of the id's lowest byte: 0xFF becomes 0x7F for role bit 0 and stays
// 0xFF for role bit 1.
TEST(NoncePrefix, SessionIdLittleEndianWithTheRoleBit) {
  const struct {
    std::uint32_t session_id;
    unsigned role_bit;
    NoncePrefix prefix;
  } cases[] = {
      {0x12345678, 0, {0x78, 0x56, 0x34, 0x12}}, {0x12345678, 1, {0xF8, 0x56, 0x34, 0x12}},
      {0x000000FF, 0, {0x7F, 0x00, 0x00, 0x00}}, {0x000000FF, 1, {0xFF, 0x00, 0x00, 0x00}},
      {0xFFFFFF80, 0, {0x00, 0xFF, 0xFF, 0xFF}}, {0, 1, {0x80, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(nonce_prefix(c.session_id, c.role_bit), c.prefix) << c.session_id;

  // The roles mirror each other: the prefix one side sends under is the one the other receives
  // under.
  PacketCrypto client(kKey, 0x12345678, Role::Client);
  EXPECT_EQ(client.send_prefix(), (NoncePrefix{0xF8, 0x56, 0x34, 0x12}));
  EXPECT_EQ(client.recv_prefix(), (NoncePrefix{0x78, 0x56, 0x34, 0x12}));
  PacketCrypto host(kKey, 0x12345678, Role::Host);
  EXPECT_EQ(host.send_prefix(), client.recv_prefix());
  EXPECT_EQ(host.recv_prefix(), client.send_prefix());
}

TEST(PacketCrypto, OpensWhatTheHostSealed) {
  // Lengths 15 and 17 lie on either side of one cipher block, and the sequence numbers include 0
  // and the 64-bit maximum. Id 0x80 gives an all-zero host prefix, because its only set bit is the
  // one cleared.
  const struct {
    std::uint32_t session_id;
    std::uint64_t seq;
    std::size_t plaintext_bytes;
  } cases[] = {
      {0x12345678, 0, 40 + 1200},  {0xDEADBEEF, 1, 40 + 1984},        {0x80, 0xFFFFFFFFFFFFFFFF, 1},
      {7, 0x0102030405060708, 15}, {0xFFFFFFFF, 1u << 31, 40 + 2},     {0, 42, 17},
  };
  for (const auto& c : cases) {
    const auto plaintext = bytes(c.plaintext_bytes, std::uint8_t(c.seq));
    // Host prefix: the id's bytes little-endian, bit 7 of the first cleared.
    const NoncePrefix host_prefix = {std::uint8_t(c.session_id & 0x7F), std::uint8_t(c.session_id >> 8),
                                     std::uint8_t(c.session_id >> 16), std::uint8_t(c.session_id >> 24)};
    const auto datagram = reference_datagram(kKey, host_prefix, c.seq, plaintext);
    EXPECT_EQ(seq_of(datagram), c.seq);

    PacketCrypto crypto(kKey, c.session_id, Role::Client);
    auto opened = crypto.open(c.seq, body_of(datagram));
    ASSERT_TRUE(opened.has_value()) << c.session_id << " " << c.seq;
    EXPECT_EQ(*opened, plaintext);
    // No replay check: the same datagram opens again.
    EXPECT_EQ(crypto.open(c.seq, body_of(datagram)), Result<std::vector<std::uint8_t>>(plaintext));

    // The test host's sealer writes the same bytes.
    lumivar::testhost::HostSealer sealer(kKey, c.session_id);
    // seal() returns the whole datagram, sequence bytes included, so it is compared with datagram
    // and not with the body.
    EXPECT_EQ(sealer.seal(c.seq, plaintext), datagram);
  }
}

TEST(PacketCrypto, LargestDatagramOpens) {
  const auto plaintext = bytes(40 + 1984, 9);
  const auto datagram = reference_datagram(kKey, {0x01, 0, 0, 0}, 5, plaintext);
  // 8 sequence bytes + 2024 of plaintext + 16 of tag.
  ASSERT_EQ(datagram.size(), 2048u);
  PacketCrypto crypto(kKey, 1, Role::Client);
  EXPECT_EQ(crypto.open(5, body_of(datagram)).value_or(std::vector<std::uint8_t>{}), plaintext);
}

TEST(PacketCrypto, WrongSenderSessionOrKeyIsRefused) {
  const auto plaintext = bytes(100, 1);
  const std::uint32_t id = 0x0A0B0C0D;
  PacketCrypto client(kKey, id, Role::Client);
  SessionKey other_key = kKey;
  other_key[15] ^= 1;
  // The client expects the prefix 0D 0C 0B 0A. The first three rows each change one byte of it;
  // the fourth keeps the prefix and changes the key.
  const struct {
    const char* what;
    std::vector<std::uint8_t> datagram;
  } cases[] = {
      // Sealed with the client's own role bit.
      {"client prefix", reference_datagram(kKey, {0x8D, 0x0C, 0x0B, 0x0A}, 3, plaintext)},
      {"other session id", reference_datagram(kKey, {0x0E, 0x0C, 0x0B, 0x0A}, 3, plaintext)},
      {"other session id high byte", reference_datagram(kKey, {0x0D, 0x0C, 0x0B, 0x0B}, 3, plaintext)},
      {"other key", reference_datagram(other_key, {0x0D, 0x0C, 0x0B, 0x0A}, 3, plaintext)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client.open(3, body_of(c.datagram)), Result<std::vector<std::uint8_t>>(fail(CoreError::crypto())))
        << c.what;
  }
  // A host-role context reads what clients send.
  PacketCrypto host(kKey, id, Role::Host);
  // The datagram the client refused is well formed: it opens here, so only its direction was wrong
  // for the client.
  EXPECT_EQ(host.open(3, body_of(cases[0].datagram)).value_or(std::vector<std::uint8_t>{}), plaintext);
}

// Bit 7 of the id has no effect on the prefixes: low bytes 0x44 and 0xC4 both give 0x44 for
// receiving and 0xC4 for sending. With the same key, a datagram sealed for one id opens under the
// other.
TEST(PacketCrypto, SessionIdsDifferingOnlyInBitSevenShareTheirPrefixes) {
  PacketCrypto a(kKey, 0x11223344, Role::Client);
  PacketCrypto b(kKey, 0x112233C4, Role::Client);
  EXPECT_EQ(a.recv_prefix(), b.recv_prefix());
  EXPECT_EQ(a.send_prefix(), b.send_prefix());
  lumivar::testhost::HostSealer sealer(kKey, 0x112233C4);
  const auto plaintext = bytes(64, 2);
  const auto datagram = sealer.seal(77, plaintext);
  EXPECT_EQ(a.open(77, body_of(datagram)).value_or(std::vector<std::uint8_t>{}), plaintext);
}

TEST(PacketCrypto, EveryBitFlipIsRefused) {
  const auto plaintext = bytes(40 + 24, 3);
  const std::uint64_t seq = 0x1122334455667788;
  const auto datagram = reference_datagram(kKey, {0x05, 0, 0, 0}, seq, plaintext);
  PacketCrypto crypto(kKey, 5, Role::Client);
  ASSERT_TRUE(crypto.open(seq, body_of(datagram)).has_value());
  std::size_t refused = 0;
  // The datagram has 8 + 64 + 16 = 88 bytes, so 704 flips, each on a new copy. A flip in the first
  // 8 bytes leaves the body intact but changes seq_of(altered), and with it the nonce and the
  // additional data, so the tag no longer matches.
  for (std::size_t bit = 0; bit < datagram.size() * 8; ++bit) {
    auto altered = datagram;
    altered[bit / 8] ^= std::uint8_t(1u << (bit % 8));
    if (crypto.open(seq_of(altered), body_of(altered)) == Result<std::vector<std::uint8_t>>(fail(CoreError::crypto()))) {
      ++refused;
    } else {
      ADD_FAILURE() << "bit " << bit << " accepted";
    }
  }
  EXPECT_EQ(refused, datagram.size() * 8);
  // And the context is unharmed by all those failures.
  EXPECT_EQ(crypto.open(seq, body_of(datagram)).value_or(std::vector<std::uint8_t>{}), plaintext);
}

TEST(PacketCrypto, BodyLengths) {
  PacketCrypto crypto(kKey, 9, Role::Client);
  // A tag alone authenticates an empty plaintext.
  const auto tag_only = reference_datagram(kKey, {0x09, 0, 0, 0}, 1, {});
  ASSERT_EQ(body_of(tag_only).size(), 16u);
  auto empty = crypto.open(1, body_of(tag_only));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  const auto longer = reference_datagram(kKey, {0x09, 0, 0, 0}, 1, bytes(20, 0));
  // A body under 16 bytes cannot hold a tag, so lengths 0 to 15 must be refused.
  for (std::size_t n = 0; n < 16; ++n) {
    EXPECT_EQ(crypto.open(1, body_of(longer).first(n)), Result<std::vector<std::uint8_t>>(fail(CoreError::crypto())))
        << n;
  }
}

// Opening in place, as the receive path does in its receive buffers: the
// plaintext lies where the ciphertext was, and a body that does not open is
// left wiped, so unauthenticated plaintext never stays behind.
TEST(PacketCrypto, OpensInPlaceAndWipesWhatFails) {
  const auto plaintext = bytes(40 + 1200, 4);
  const auto datagram = reference_datagram(kKey, {0x05, 0, 0, 0}, 11, plaintext);
  PacketCrypto crypto(kKey, 5, Role::Client);

  auto buffer = datagram;
  const std::span<std::uint8_t> body = std::span(buffer).subspan(8);
  auto opened = crypto.open_in_place(11, body);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->data(), body.data());
  EXPECT_EQ(std::vector<std::uint8_t>(opened->begin(), opened->end()), plaintext);

  auto altered = datagram;
  // Byte 30 of the datagram is byte 22 of the body, inside the ciphertext. The wipe is checked
  // over the whole body, tag included.
  altered[30] ^= 0x40;
  const std::span<std::uint8_t> spoiled = std::span(altered).subspan(8);
  EXPECT_EQ(crypto.open_in_place(11, spoiled).error(), CoreError::crypto());
  EXPECT_TRUE(std::ranges::all_of(spoiled, [](std::uint8_t b) { return b == 0; }));

  auto short_body = datagram;
  EXPECT_EQ(crypto.open_in_place(11, std::span(short_body).subspan(8, 15)).error(), CoreError::crypto());
  EXPECT_EQ(short_body, datagram);  // nothing to open, nothing touched
  // The context is unharmed.
  buffer = datagram;
  // The buffer is refilled first because the earlier call left plaintext where the ciphertext was,
  // and that would not authenticate again.
  EXPECT_TRUE(crypto.open_in_place(11, std::span(buffer).subspan(8)).has_value());
}

}  // namespace
}  // namespace lumivar::core::packet
