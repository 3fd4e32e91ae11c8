#pragma once
// What a TLS ClientHello offers, read from the message's bytes alone (no TLS
// library, no state): the server role records it for the test host's log.
//
//   ClientHello (after the handshake header):
//   +---------+--------+------------------+-------------------+
//   | version | random | session id       | cipher suites     |
//   | 2       | 32     | 1 + n            | 2 + 2n            |
//   +---------+--------+------------------+-------------------+
//   | compression methods | extensions: 2 + { type 2, size 2, data } |
//   | 1 + n               |                                          |
//   +---------------------+------------------------------------------+
//
// Every list is read as far as it is whole. An extension block that does
// not end the message exactly is not read at all; one that breaks off inside
// an extension keeps the extensions before it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/quic/quic.h"

namespace lumivar::core::quic {

// The extensions read (RFC 8446 numbering).
inline constexpr std::uint16_t kExtServerName = 0;
inline constexpr std::uint16_t kExtSupportedGroups = 10;
inline constexpr std::uint16_t kExtSignatureAlgorithms = 13;
inline constexpr std::uint16_t kExtAlpn = 16;
inline constexpr std::uint16_t kExtSupportedVersions = 43;
inline constexpr std::uint16_t kExtKeyShare = 51;

// The host_name entry type of server_name.
inline constexpr std::uint8_t kServerNameHostName = 0;

struct ClientHelloOffer {
  std::vector<std::string> alpn;
  std::string server_name;
  OfferedTls tls;
};

ClientHelloOffer parse_client_hello(std::span<const std::uint8_t> body);

}  // namespace lumivar::core::quic
