/*
 * Runs decide_trust over a table of targets and saved hosts and compares the action it returns
 * with the one wanted. The rows pin down an order of precedence: a saved fingerprint with the same
 * text wins wherever the host is, then a saved entry with the same address and port decides, and
 * only an unknown host is judged by its own fingerprint and by whether pairing is optional.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/trust/trust_decision.h"

namespace lumivar::client::trust {
namespace {

const std::string kF(64, 'a');  // saved, well formed
const std::string kG(64, 'b');  // another host's
const std::string kUpper(64, 'A');  // kF in upper case: the same bytes, another text
const std::string kDamaged = "not a fingerprint";

// Dereferences the parse unchecked, so it is only for well-formed text such as kF and kG, not
// kDamaged.
Fingerprint fp(const std::string& hex) { return *parse_fp_hex(hex); }

// Every road of the decision, one row each: the target as the hosts page,
// discovery, the manual entry or --connect makes it, and the saved hosts.
TEST(TrustDecision, EveryRoad) {
  const KnownHosts den{{{"Den", "10.0.0.2", 9777, kF, true}}};
  // Both entries share an address and port, and the first does not parse. The row using it expects
  // AskPairing: the search must not move on to the valid second entry.
  const KnownHosts damaged_first{{{"Old", "10.0.0.2", 9777, kDamaged, false}, {"New", "10.0.0.2", 9777, kG, true}}};
  const KnownHosts valid_first{{{"Old", "10.0.0.2", 9777, kG, true}, {"New", "10.0.0.2", 9777, kF, true}}};
  // The damaged text here equals the advertised one, so the host counts as known, yet there is
  // nothing to pin: the start goes ahead with an empty pin.
  const KnownHosts shown_as_is{{{"Odd", "10.0.0.9", 9777, kDamaged, false}}};
  // The last value in each target tells whether pairing is optional; it matters only in rows where
  // no saved host matches.
  const struct {
    const char* road;
    HostTarget target;
    KnownHosts saved;
    TrustAction want;
  } cases[] = {
      {"saved host row: pinned to its fingerprint", {"Den", "10.0.0.2", kF, 9777, false}, den, StartPinned{fp(kF)}},
      {"discovered with the saved fingerprint elsewhere: pinned all the same",
       {"Den", "10.0.0.77", kF, 8000, true}, den, StartPinned{fp(kF)}},
      {"discovered, new fingerprint at the saved place", {"Den", "10.0.0.2", kG, 9777, false}, den, FingerprintChanged{}},
      {"the same with pairing optional", {"Den", "10.0.0.2", kG, 9777, true}, den, FingerprintChanged{}},
      {"saved text equal only up to letter case: the place decides", {"Den", "10.0.0.2", kUpper, 9777, true}, den,
       FingerprintChanged{}},
      {"letter case elsewhere: a new host", {"Den", "10.0.0.8", kUpper, 9777, true}, den, AskNewHost{}},
      {"discovered, unknown, pairing optional", {"Study", "10.0.0.3", kG, 9777, true}, den, AskNewHost{}},
      {"discovered, unknown, pairing required", {"Study", "10.0.0.3", kG, 9777, false}, den, AskPairing{}},
      {"discovered without a fingerprint, pairing optional", {"Study", "10.0.0.3", std::nullopt, 9777, true}, den,
       AskPairing{}},
      {"discovered without a fingerprint at a saved place", {"Den", "10.0.0.2", std::nullopt, 9777, true}, den,
       StartPinned{fp(kF)}},
      {"advertised text saved as shown (not a fingerprint): first use", {"Odd", "10.0.0.9", kDamaged, 9777, true},
       shown_as_is, StartPinned{std::nullopt}},
      {"typed address, nothing saved", {"10.0.0.2", "10.0.0.2", std::nullopt, 9777, false}, KnownHosts{}, AskPairing{}},
      {"typed address and port of a saved host", {"10.0.0.2", "10.0.0.2", std::nullopt, 9777, false}, den,
       StartPinned{fp(kF)}},
      {"typed address with another port", {"10.0.0.2", "10.0.0.2", std::nullopt, 9000, false}, den, AskPairing{}},
      {"typed address: byte-exact, no look-up", {"10.0.0.02", "10.0.0.02", std::nullopt, 9777, false}, den,
       AskPairing{}},
      {"--connect: the first saved entry decides, damaged or not", {"10.0.0.2", "10.0.0.2", std::nullopt, 9777, false},
       damaged_first, AskPairing{}},
      {"--connect: the first of two valid entries", {"10.0.0.2", "10.0.0.2", std::nullopt, 9777, false}, valid_first,
       StartPinned{fp(kG)}},
      {"an unreadable store counts as none", {"Study", "10.0.0.3", kG, 9777, true}, KnownHosts{}, AskNewHost{}},
  };
  for (const auto& c : cases) {
    // The road is printed on a mismatch and the loop goes on, so one run reports every failing
    // row.
    EXPECT_EQ(decide_trust(c.target, c.saved), c.want) << c.road;
  }
}

}  // namespace
}  // namespace lumivar::client::trust
