/*
 * Maps a target and the saved hosts to one TrustAction, with no effect on either. An advertised
 * fingerprint is looked up among all saved hosts first; without one, only the address and port are
 * compared.
 */
#include "client/trust/trust_decision.h"

#include <algorithm>

namespace lumivar::client::trust {

namespace {

bool same_place(const KnownHost& host, const HostTarget& target) {
  return host.addr == target.addr && host.port == target.port;
}

// A typed address or --connect: only what is saved for that address counts.
TrustAction decide_unadvertised(const HostTarget& target, const KnownHosts& saved) {
  const auto first = std::ranges::find_if(saved.hosts, [&](const KnownHost& h) { return same_place(h, target); });
  if (first == saved.hosts.end()) return AskPairing{};
  // A saved text that does not parse leads to pairing, not to a start without a pin.
  if (auto pin = parse_fp_hex(first->fp_hex)) return StartPinned{*pin};
  return AskPairing{};
}

TrustAction decide_advertised(const HostTarget& target, const std::string& advertised, const KnownHosts& saved) {
  // The address plays no part here: a known host that moved to another address still matches.
  if (std::ranges::any_of(saved.hosts, [&](const KnownHost& h) { return h.fp_hex == advertised; })) {
    return StartPinned{parse_fp_hex(advertised)};
  }
  // Tested before pairing_optional, so a saved place with a new fingerprint never gets the New
  // Host question.
  if (std::ranges::any_of(saved.hosts, [&](const KnownHost& h) { return same_place(h, target); })) {
    return FingerprintChanged{};
  }
  if (target.pairing_optional) return AskNewHost{};
  return AskPairing{};
}

}  // namespace

TrustAction decide_trust(const HostTarget& target, const KnownHosts& saved) {
  if (!target.fp_hex) return decide_unadvertised(target, saved);
  return decide_advertised(target, *target.fp_hex, saved);
}

}  // namespace lumivar::client::trust
