#pragma once
// The host the user chose to connect to: from a saved host, a discovered
// one, the manual entry or --connect. Handed by value down to session start.

#include <cstdint>
#include <optional>
#include <string>

namespace lumivar::client {

struct HostTarget {
  std::string name;                   // label shown to the user
  std::string addr;                   // IP address text, never looked up as a name
  std::optional<std::string> fp_hex;  // advertised or saved fingerprint text
  std::uint16_t port = 0;             // QUIC control port
  bool pairing_optional = false;      // the host said pairing may be skipped

  friend bool operator==(const HostTarget&, const HostTarget&) = default;
};

}  // namespace lumivar::client
