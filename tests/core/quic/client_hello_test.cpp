/*
 * Builds TLS ClientHello bodies byte by byte and checks what parse_client_hello reads from them.
 * The helpers write nested, length-prefixed parts from the inside out: lists go into extension(),
 * concat() joins the extensions, and hello() puts the fixed fields in front. The parser runs over
 * a complete message and over damaged ones. It returns what it could read and leaves the other
 * fields empty, so the table expects partial offers.
 */
#include "core/quic/client_hello.h"

#include <initializer_list>

#include <gtest/gtest.h>

namespace lumivar::core::quic {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Big-endian, as TLS writes integers; a value above 65535 would lose its upper bits.
void put16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The length counts bytes, not values, and takes one byte when prefix is 1, otherwise two.
// {0x0304} with prefix 1 gives 02 03 04.
Bytes u16_list(std::initializer_list<std::uint16_t> values, std::size_t prefix) {
  Bytes out;
  if (prefix == 1) {
    out.push_back(static_cast<std::uint8_t>(values.size() * 2));
  } else {
    put16(out, values.size() * 2);
  }
  for (auto v : values) put16(out, v);
  return out;
}

Bytes extension(std::uint16_t type, const Bytes& data) {
  Bytes out;
  put16(out, type);
  put16(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// Two levels of length: {"lmv1", "h3"} gives 00 08, then 04 and lmv1, then 02 and h3.
Bytes alpn(std::initializer_list<std::string> names) {
  Bytes list;
  for (const auto& n : names) {
    list.push_back(static_cast<std::uint8_t>(n.size()));
    list.insert(list.end(), n.begin(), n.end());
  }
  Bytes out;
  put16(out, list.size());
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

Bytes server_name(const std::string& name, std::uint8_t entry_type = kServerNameHostName) {
  Bytes out;
  // The list length also covers the type byte and the two-byte name length: 7 + 3 = 10 for
  // "lumivar".
  put16(out, name.size() + 3);
  out.push_back(entry_type);
  put16(out, name.size());
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

Bytes key_share(std::initializer_list<std::uint16_t> groups) {
  Bytes entries;
  for (auto g : groups) {
    put16(entries, g);
    put16(entries, 32);
    entries.insert(entries.end(), 32, 0xAB);
  }
  Bytes out;
  put16(out, entries.size());
  out.insert(out.end(), entries.begin(), entries.end());
  return out;
}

// A ClientHello body: version, random, a session id, the suites, one
// compression method, then `extensions` (left out when empty) behind their
// block length, which `block_length` replaces when given.
Bytes hello(const Bytes& extensions, std::optional<std::size_t> block_length = std::nullopt,
            std::uint8_t version_major = 0x03) {
  // The cut-off cases depend on this layout: the random fills bytes 2 to 33, the session id ends
  // at byte 38, the suite list's length is at 39 and 40, and the first suite at 41 and 42. Cutting
  // to 43 bytes therefore keeps just one suite.
  Bytes out = {version_major, 0x03};
  out.insert(out.end(), 32, 0x11);  // random
  out.push_back(4);                 // session id
  out.insert(out.end(), 4, 0x22);
  const Bytes suites = u16_list({0x1302, 0x1301, 0x1303}, 2);
  out.insert(out.end(), suites.begin(), suites.end());
  out.push_back(1);  // compression methods: null
  out.push_back(0);
  // With neither given, the message ends after the compression methods, without even a zero block
  // length.
  if (!extensions.empty() || block_length) {
    put16(out, block_length.value_or(extensions.size()));
    out.insert(out.end(), extensions.begin(), extensions.end());
  }
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ClientHello, ReadsWhatTheClientOffers) {
  const Bytes first_three = concat({
      extension(kExtServerName, server_name("lumivar")),
      extension(kExtSupportedGroups, u16_list({0x001d, 0x0017}, 2)),
      extension(kExtSignatureAlgorithms, u16_list({0x0403, 0x0807}, 2)),
  });
  const Bytes alpn_extension = extension(kExtAlpn, alpn({"lmv1", "h3"}));
  // The unknown extension stands before the versions and key shares, so those are found only if it
  // is skipped by its length.
  const Bytes all = concat({
      first_three,
      alpn_extension,
      extension(0x7777, Bytes{1, 2, 3}),  // unknown: passed over
      extension(kExtSupportedVersions, u16_list({0x0304}, 1)),
      extension(kExtKeyShare, key_share({0x001d, 0x0017})),
  });
  const std::vector<std::uint16_t> suites = {0x1302, 0x1301, 0x1303};

  struct Case {
    const char* name;
    Bytes body;
    std::vector<std::string> alpn;
    std::string server_name;
    std::vector<std::uint16_t> cipher_suites;
    std::vector<std::uint16_t> groups;
    std::vector<std::uint16_t> key_shares;
  };
  const Bytes whole = hello(all);
  // A wrong version or a block length that does not fit the message loses the extensions but keeps
  // the suites. Inside a well-framed block, what precedes the damage is kept: the 6-byte ALPN list
  // holds lmv1 in 5 bytes, and its last byte promises 9 more that are not there.
  const Case cases[] = {
      {"everything", whole, {"lmv1", "h3"}, "lumivar", suites, {0x001d, 0x0017}, {0x001d, 0x0017}},
      {"no extension block", hello({}), {}, "", suites, {}, {}},
      {"not a TLS version", hello(all, std::nullopt, 0x02), {}, "", suites, {}, {}},
      {"block longer than the message", hello(all, all.size() + 1), {}, "", suites, {}, {}},
      {"bytes after the block", concat({whole, Bytes{0}}), {}, "", suites, {}, {}},
      // Cut inside the ALPN extension: the two before it count.
      {"block cut inside an extension",
       hello(concat({first_three, Bytes(alpn_extension.begin(), alpn_extension.begin() + 6)})), {}, "lumivar", suites,
       {0x001d, 0x0017}, {}},
      {"server name of another entry type", hello(extension(kExtServerName, server_name("lumivar", 1))), {}, "",
       suites, {}, {}},
      {"ALPN entry running past its list",
       hello(extension(kExtAlpn, concat({Bytes{0, 6, 4, 'l', 'm', 'v', '1', 9}}))), {"lmv1"}, "", suites, {}, {}},
      {"ends inside the random", Bytes(whole.begin(), whole.begin() + 20), {}, "", {}, {}, {}},
      // The suites are read as far as they go even when the message breaks
      // off inside them.
      {"ends inside the suites", Bytes(whole.begin(), whole.begin() + 43), {}, "", {0x1302}, {}, {}},
  };
  for (const auto& c : cases) {
    const ClientHelloOffer offer = parse_client_hello(c.body);
    EXPECT_EQ(offer.alpn, c.alpn) << c.name;
    EXPECT_EQ(offer.server_name, c.server_name) << c.name;
    EXPECT_EQ(offer.tls.cipher_suites, c.cipher_suites) << c.name;
    EXPECT_EQ(offer.tls.supported_groups, c.groups) << c.name;
    EXPECT_EQ(offer.tls.key_share_groups, c.key_shares) << c.name;
  }
  // Signature schemes and versions have no column in the table, so they are checked here for the
  // complete message.
  const ClientHelloOffer offer = parse_client_hello(whole);
  EXPECT_EQ(offer.tls.signature_schemes, (std::vector<std::uint16_t>{0x0403, 0x0807}));
  EXPECT_EQ(offer.tls.versions, (std::vector<std::uint16_t>{0x0304}));
}

}  // namespace
}  // namespace lumivar::core::quic
