/*
 * Checks, without any widgets, how saved and discovered hosts turn into a row's subtitle and a
 * connect target.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "client/hosts/discovered_hosts.h"
#include "client/hosts/saved_hosts.h"

namespace lumivar::client::hosts {
namespace {

const std::string kFp(64, 'b');

TEST(SavedHostRows, SubtitleAndTarget) {
  const KnownHost paired{"Den", "10.0.0.2", 9777, kFp, true};
  // The fingerprint is free text on purpose: it must reach the target unchanged, with no check of
  // its form.
  const KnownHost trusted{"Study", "fe80::1%eth0", 8000, "as advertised", false};
  EXPECT_EQ(saved_subtitle(paired), "10.0.0.2:9777 · paired");
  EXPECT_EQ(saved_subtitle(trusted), "fe80::1%eth0:8000 · trusted");
  EXPECT_EQ(target_from_saved(paired), (HostTarget{"Den", "10.0.0.2", kFp, 9777, false}));
  EXPECT_EQ(target_from_saved(trusted), (HostTarget{"Study", "fe80::1%eth0", "as advertised", 8000, false}));
}

TEST(DiscoveredHostRows, SubtitleAndTarget) {
  // Subtitle and target read the same pairing word differently. An empty word is shown as
  // "optional" but leaves the target's last field false, and "Optional" is shown as typed and also
  // gives false; just the exact lower-case word in the first row gives true. An empty fingerprint
  // becomes nullopt.
  const struct {
    const char* what;
    DiscoveredHost host;
    std::string subtitle;
    HostTarget target;
  } cases[] = {
      {"pairing optional", {"abc", "Study PC", "10.0.0.9", 9777, kFp, "optional"}, "10.0.0.9:9777 · pairing optional",
       {"Study PC", "10.0.0.9", kFp, 9777, true}},
      {"no pair value reads optional but is not", {"x", "Den", "10.0.0.3", 9000, "", ""},
       "10.0.0.3:9000 · pairing optional", {"Den", "10.0.0.3", std::nullopt, 9000, false}},
      {"capitalised word is not the word", {"x", "Den", "10.0.0.3", 9000, kFp, "Optional"},
       "10.0.0.3:9000 · pairing Optional", {"Den", "10.0.0.3", kFp, 9000, false}},
      {"required", {"x", "Den", "fe80::2%veth0", 1, "", "required"}, "fe80::2%veth0:1 · pairing required",
       {"Den", "fe80::2%veth0", std::nullopt, 1, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(discovered_subtitle(c.host), c.subtitle);
    EXPECT_EQ(target_from_discovered(c.host), c.target);
  }
}

}  // namespace
}  // namespace lumivar::client::hosts
