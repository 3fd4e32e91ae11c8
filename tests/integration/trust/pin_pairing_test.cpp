// PIN pairing from the window against lumivar-testhost: the dialog, its
// worker through the core's exchange, and what the result does to the
// saved hosts and the session start.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/fingerprint_text.h"
#include "client/trust/connect_to_host.h"
#include "client/trust/pin_dialog.h"
#include "tests/client/trust/trust_window.h"
#include "tests/integration/testhost/testhost_process.h"

namespace lumivar::client::trust {
namespace {

using namespace std::chrono_literals;
using test::TestHostProcess;

// Uses a freshly generated identity, because the exchange with a real host process needs a
// certificate whose fingerprint the host can report back.
class PinPairing : public testing::TrustWindow {
 protected:
  core::client::ClientIdentity identity() override { return core::client::generate_client_identity().value(); }

  // A target with no fingerprint, so whatever is later saved or pinned for it must have come from
  // the pairing.
  static HostTarget typed(const TestHostProcess& host) {
    return {"127.0.0.1", "127.0.0.1", std::nullopt, host.port(), false};
  }
  GtkEditable* pin_entry(AdwAlertDialog* d) { return GTK_EDITABLE(adw_alert_dialog_get_extra_child(d)); }
  // Waits for the pairing's outcome: a session start or a toast.
  std::vector<std::string> outcome() {
    // Runs the main loop until something shows. When the 30 s pass without an outcome, the list
    // comes back without the expected toast, and the caller's comparison fails.
    testkit::run_until([&] { return !starts().empty() || testkit::shown_toast(state_->toast_overlay.get()); }, 30s);
    return toasts();
  }
};

TEST_F(PinPairing, EnterWithTheRightPinPairsSavesAndStartsPinned) {
  TestHostProcess host({"--pair-pin", "4821"});
  show_pin_dialog(state_, typed(host));
  AdwAlertDialog* d = dialog();
  ASSERT_NE(d, nullptr);
  // The host is armed with exactly 4821, so this pairs only if the entry is trimmed, and a trim
  // for ASCII spaces alone would leave U+2003 in place.
  gtk_editable_set_text(pin_entry(d), " \t4821\u2003");  // spaces around it, a Unicode one among them
  // Enter, once the dialog is up as a user sees it.
  ASSERT_TRUE(testkit::run_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(pin_entry(d))); }, 5s));
  testkit::run_pending();
  // The signal goes to the delegate because that is the inner text widget which handles the Enter
  // key for the entry.
  g_signal_emit_by_name(gtk_editable_get_delegate(pin_entry(d)), "activate");
  EXPECT_EQ(outcome(), std::vector<std::string>{"Paired \u2014 connecting\u2026"});
  EXPECT_EQ(dialog_now(), nullptr);

  EXPECT_EQ(stored(), (std::vector<KnownHost>{{"127.0.0.1", "127.0.0.1", host.port(), host.fingerprint_hex(), true}}));
  ASSERT_EQ(starts().size(), 1u);
  // The target is passed on as typed, still without a fingerprint; the proved one travels
  // separately as the pin.
  EXPECT_EQ(starts()[0].target, typed(host));
  EXPECT_EQ(starts()[0].pin, parse_fp_hex(host.fingerprint_hex())) << "pinned to what the pairing proved";
  EXPECT_EQ(starts()[0].options.timeout, 15s);
  EXPECT_FALSE(starts()[0].options.request_access);
  EXPECT_FALSE(starts()[0].options.approval_dialog);

  // The host saw this machine by its name and verified our certificate.
  const auto paired = host.wait_event("paired", 5s);
  ASSERT_TRUE(paired.has_value());
  // substr leaves a shorter machine name whole, so the comparison holds on either side of the
  // 64-byte limit.
  EXPECT_EQ((*paired)["device_name"], std::string(g_get_host_name()).substr(0, 64));
  EXPECT_EQ((*paired)["client_fingerprint"],
            core::client::fingerprint_hex(*core::client::cert_fingerprint(state_->identity.cert_pem)));
  EXPECT_EQ((*paired)["client_tag_verified"], true);
}

TEST_F(PinPairing, RekeyedHostIsPairedAgainUnderItsNewFingerprint) {
  TestHostProcess host({"--pair-pin", "4821"});
  const KnownHost before{"Den", "127.0.0.1", host.port(), std::string(64, 'c'), true};
  store({before});
  // Discovery now reports another fingerprint at the saved address and port.
  const HostTarget announced{"Den", "127.0.0.1", std::string(64, 'd'), host.port(), true};
  // Three fingerprints are in play: the saved one of c's, the announced one of d's and the one the
  // host really has. Only the last may be saved and pinned, although the announced one is what
  // brought up the dialog.
  connect_to_host(state_, announced);
  AdwAlertDialog* d = dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(testkit::view_alert(d).heading, "Pair with PIN");
  // Has to be checked before Pair is pressed: outcome() stops at any toast shown and is expected
  // to return the pairing's own alone.
  EXPECT_EQ(toasts(), std::vector<std::string>{"Host fingerprint changed \u2014 re-pair with a PIN to continue"});
  gtk_editable_set_text(pin_entry(d), "4821");
  ASSERT_TRUE(testkit::answer(d, "Pair"));
  EXPECT_EQ(outcome(), std::vector<std::string>{"Paired \u2014 connecting\u2026"});
  EXPECT_EQ(stored(), (std::vector<KnownHost>{before, {"Den", "127.0.0.1", host.port(), host.fingerprint_hex(), true}}))
      << "the old entry stays; the proved fingerprint is a new one";
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(starts()[0].pin, parse_fp_hex(host.fingerprint_hex()));
}

TEST_F(PinPairing, EveryFailureIsOneToastAndChangesNothing) {
  const std::string kFailed = "Pairing failed: Crypto (wrong PIN, or pairing not armed?)";
  const struct {
    const char* what;
    std::vector<std::string> host_args;
    std::string typed_pin;
  } cases[] = {
      {"wrong PIN", {"--pair-pin", "4821"}, "4812"},
      {"an empty entry still runs the exchange", {"--pair-pin", "4821"}, ""},
      {"pairing not armed", {}, "4821"},
      {"the host refuses", {"--pair-pin", "4821", "--pair-mode", "refuse"}, "4821"},
  };
  // An unrelated saved host makes the list non-empty, so a failure that lost an entry would show
  // as well as one that added an entry.
  const std::vector<KnownHost> saved{{"Den", "10.0.0.2", 9777, std::string(64, 'a'), true}};
  store(saved);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The host is new in each row but the window is not, so a later row also shows that a failed
    // pairing leaves the window ready for the next one.
    TestHostProcess host(c.host_args);
    show_pin_dialog(state_, typed(host));
    AdwAlertDialog* d = dialog();
    ASSERT_NE(d, nullptr);
    gtk_editable_set_text(pin_entry(d), c.typed_pin.c_str());
    ASSERT_TRUE(testkit::answer(d, "Pair"));
    EXPECT_EQ(outcome(), std::vector<std::string>{kFailed});
    EXPECT_EQ(stored(), saved);
    EXPECT_TRUE(starts().empty());
    // The toast alone could come from a check made before any traffic; the host's event proves
    // that the request was sent, for the empty PIN too.
    EXPECT_TRUE(host.wait_event("pair_request", 5s).has_value()) << "the exchange ran";
  }
}

}  // namespace
}  // namespace lumivar::client::trust
