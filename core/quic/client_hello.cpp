#include "core/quic/client_hello.h"

#include <algorithm>

namespace lumivar::core::quic {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::size_t kVersionBytes = 2;
constexpr std::size_t kRandomBytes = 32;
constexpr std::size_t kSessionIdAt = kVersionBytes + kRandomBytes;
// Every TLS version a ClientHello can name starts with this byte.
constexpr std::uint8_t kLegacyVersionMajor = 0x03;

std::uint16_t be16(Bytes d, std::size_t at) { return static_cast<std::uint16_t>((std::uint16_t{d[at]} << 8) | d[at + 1]); }

// A list of 16-bit code points behind a length prefix of `prefix` bytes.
std::vector<std::uint16_t> u16_list(Bytes d, std::size_t prefix) {
  std::vector<std::uint16_t> out;
  if (d.size() < prefix) return out;
  const std::size_t len = prefix == 1 ? d[0] : be16(d, 0);
  for (std::size_t at = prefix; at + 1 < prefix + len && at + 1 < d.size(); at += 2) out.push_back(be16(d, at));
  return out;
}

std::vector<std::string> alpn_list(Bytes d) {
  std::vector<std::string> out;
  if (d.size() < 2) return out;
  std::size_t at = 2;
  const std::size_t end = std::min<std::size_t>(d.size(), 2 + be16(d, 0));
  while (at < end) {
    const std::size_t len = d[at++];
    if (at + len > end) break;
    out.emplace_back(reinterpret_cast<const char*>(d.data() + at), len);
    at += len;
  }
  return out;
}

// The host_name entry, when the list starts with one.
std::string host_name(Bytes d) {
  if (d.size() < 5 || d[2] != kServerNameHostName) return {};
  const std::size_t len = be16(d, 3);
  if (5 + len > d.size()) return {};
  return std::string(reinterpret_cast<const char*>(d.data() + 5), len);
}

// key_share entries: group, key length, key.
std::vector<std::uint16_t> key_share_groups(Bytes d) {
  std::vector<std::uint16_t> out;
  if (d.size() < 2) return out;
  const std::size_t end = std::min<std::size_t>(d.size(), 2 + be16(d, 0));
  for (std::size_t at = 2; at + 4 <= end;) {
    out.push_back(be16(d, at));
    at += 4 + std::size_t{be16(d, at + 2)};
  }
  return out;
}

void read_extension(std::uint16_t type, Bytes d, ClientHelloOffer& out) {
  switch (type) {
    case kExtAlpn: out.alpn = alpn_list(d); break;
    case kExtServerName: out.server_name = host_name(d); break;
    case kExtSupportedGroups: out.tls.supported_groups = u16_list(d, 2); break;
    case kExtSignatureAlgorithms: out.tls.signature_schemes = u16_list(d, 2); break;
    case kExtSupportedVersions: out.tls.versions = u16_list(d, 1); break;
    case kExtKeyShare: out.tls.key_share_groups = key_share_groups(d); break;
    default: break;
  }
}

// Moves `at` past a length-prefixed field; false when it does not fit.
bool skip_field(Bytes body, std::size_t& at, std::size_t prefix) {
  if (at + prefix > body.size()) return false;
  const std::size_t len = prefix == 1 ? body[at] : be16(body, at);
  if (at + prefix + len > body.size()) return false;
  at += prefix + len;
  return true;
}

}  // namespace

ClientHelloOffer parse_client_hello(std::span<const std::uint8_t> body) {
  ClientHelloOffer out;
  if (body.size() <= kSessionIdAt) return out;
  std::size_t at = kSessionIdAt;
  // The cipher suites are read as far as they go, even when the message
  // breaks off inside them.
  const std::size_t suites_at = kSessionIdAt + 1 + body[kSessionIdAt];
  if (suites_at + 2 <= body.size()) out.tls.cipher_suites = u16_list(body.subspan(suites_at), 2);

  if (body[0] != kLegacyVersionMajor) return out;
  if (!skip_field(body, at, 1) || !skip_field(body, at, 2) || !skip_field(body, at, 1)) return out;
  if (at == body.size()) return out;  // no extensions at all
  if (at + 2 > body.size()) return out;
  const std::size_t end = at + 2 + be16(body, at);
  // The block must end the message exactly.
  if (end != body.size()) return out;
  at += 2;
  while (at < end) {
    if (at + 4 > end) return out;
    const std::uint16_t type = be16(body, at);
    const std::size_t size = be16(body, at + 2);
    at += 4;
    if (at + size > end) return out;
    read_extension(type, body.subspan(at, size), out);
    at += size;
  }
  return out;
}

}  // namespace lumivar::core::quic
