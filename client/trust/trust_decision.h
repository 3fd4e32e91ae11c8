#pragma once
// The trust decision: how far the client already trusts the host the user
// picked, from the fingerprint the host advertised (if any) and the saved
// hosts. It decides only; connect_to_host carries the action out.

#include <optional>
#include <variant>

#include "client/fingerprint_text.h"
#include "client/host_target.h"
#include "client/known_hosts.h"

namespace lumivar::client::trust {

// Start a session pinned to `pin`; none: accept the certificate met on
// first use (an advertised text that is not a fingerprint was saved as such).
struct StartPinned {
  std::optional<Fingerprint> pin;
  friend bool operator==(const StartPinned&, const StartPinned&) = default;
};
// A host that advertises its fingerprint and lets pairing be skipped.
struct AskNewHost {
  friend bool operator==(const AskNewHost&, const AskNewHost&) = default;
};
// Every other host the client does not know.
struct AskPairing {
  friend bool operator==(const AskPairing&, const AskPairing&) = default;
};
// A saved address and port now advertises another fingerprint: the host
// re-keyed, or someone else answers there. Only a PIN settles it.
struct FingerprintChanged {
  friend bool operator==(const FingerprintChanged&, const FingerprintChanged&) = default;
};

using TrustAction = std::variant<StartPinned, AskNewHost, AskPairing, FingerprintChanged>;

// Fingerprints are compared as text, byte for byte (case-sensitive);
// addresses byte for byte, ports as numbers. Without an advertised
// fingerprint only the first saved host at the address and port counts.
TrustAction decide_trust(const HostTarget& target, const KnownHosts& saved);

}  // namespace lumivar::client::trust
