/*
 * Checks what connect_to_host does with a picked host, from the first dialog to the session start
 * it asks for. A test fills the known hosts with store(), passes state_ and a HostTarget to
 * connect_to_host, answers the dialogs by button label, then reads stored(), starts(), toasts()
 * and state_->busy for the outcome. The saved hosts, the advertised fingerprint and the target's
 * last flag decide between a start at once, a question and the PIN dialog. A busy window ignores a
 * pick, so tests that connect again after a start clear state_->busy by hand first.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/trust/connect_to_host.h"
#include "client/trust/trust_dialogs.h"
#include "tests/client/trust/trust_window.h"
#include "tests/testkit/widget_tree.h"

namespace lumivar::client::trust {
namespace {

using namespace std::chrono_literals;
using testkit::AlertView;
using testkit::ResponseView;
using testkit::view_alert;
using testkit::view_response;

// Two different fingerprints of 64 hex digits. Saving one and advertising the other plays a host
// whose certificate changed; using the same one twice plays a host that still matches.
const std::string kF(64, 'a');
const std::string kG(64, 'b');

// The last field chooses the dialog for an unknown host: true leads to "New Host" with its trust
// button, false to "Pairing Required", which offers no way to trust as-is.
const HostTarget kStudy{"Study PC", "10.0.0.3", kG, 9777, true};        // discovered, pairing optional
const HostTarget kBasement{"Basement", "10.0.0.4", kG, 9000, false};    // discovered, pairing required
// The name repeats the address and no fingerprint is given, so a pin for this target can come from
// nowhere but a saved host.
const HostTarget kTyped{"10.0.0.5", "10.0.0.5", std::nullopt, 9777, false};

// The end of the PIN dialog's body. Tests put the host's name and one space before it, as in "Arm
// pairing on Den " + kPinBody.
const std::string kPinBody = "(console or web UI), then enter the PIN it displays.";

// The empty subclass gives the suite its own name. Recorded starts are cleared before and after
// each test by TrustWindow, so starts() begins empty.
class TrustDialogs : public testing::TrustWindow {};

// Checks a start that waits for nobody's approval: the short timeout, and no dialog, cancel flag
// or access request handed along. An empty pin is a valid expectation too, for a host whose
// advertised text could not be parsed.
void expect_pinned_start(const testing::RecordedStart& start, const HostTarget& target,
                         std::optional<Fingerprint> pin) {
  EXPECT_EQ(start.target, target);
  EXPECT_EQ(start.pin, pin);
  EXPECT_EQ(start.options.timeout, 15s);
  EXPECT_FALSE(start.options.approval_dialog);
  EXPECT_FALSE(start.options.cancel);
  EXPECT_FALSE(start.options.request_access);
  EXPECT_FALSE(start.was_busy);
}

// The store is empty here and kStudy's last field is true, which together lead to this question.
TEST_F(TrustDialogs, NewHostAsShown) {
  connect_to_host(state_, kStudy);
  AdwAlertDialog* d = dialog();
  ASSERT_NE(d, nullptr);
  // Comparing the whole view pins the wording, the button order and the defaults at once. The full
  // fingerprint has to appear in the body, because the user is asked to accept exactly that value.
  // "trust" is what Enter activates, "cancel" what Escape gives.
  EXPECT_EQ(view_alert(d), (AlertView{
                               .heading = "New Host",
                               .body = "Study PC at 10.0.0.3:9777\n\nCertificate fingerprint:\n" + kG +
                                       "\n\nPairing with a PIN verifies it; trusting accepts it as-is.",
                               .uses_markup = false,
                               .button_labels = {"Cancel", "Pair with PIN\u2026", "Trust & Connect"},
                               .default_response = "trust",
                               .close_response = "cancel",
                           }));
  // view_response looks a button up by its response id, while testkit::answer takes the visible
  // label, so a renamed label has to change in both kinds of check.
  EXPECT_EQ(view_response(d, "cancel"), (ResponseView{"Cancel", ADW_RESPONSE_DEFAULT, true}));
  EXPECT_EQ(view_response(d, "pair"), (ResponseView{"Pair with PIN\u2026", ADW_RESPONSE_DEFAULT, true}));
  EXPECT_EQ(view_response(d, "trust"), (ResponseView{"Trust & Connect", ADW_RESPONSE_SUGGESTED, true}));
  EXPECT_TRUE(starts().empty()) << "nothing starts before the user answers";
  EXPECT_TRUE(toasts().empty());
}

// Den is saved beforehand to show that trusting a host appends a record and leaves the existing
// ones as they were.
TEST_F(TrustDialogs, TrustAndConnectSavesAsShownThenStartsPinned) {
  store({{"Den", "10.0.0.2", 9777, kF, true}});
  connect_to_host(state_, kStudy);
  ASSERT_TRUE(testkit::answer(dialog(), "Trust & Connect"));
  // The new record's last field is false although the session is pinned to kG: trusting a
  // fingerprint does not count as pairing.
  EXPECT_EQ(stored(), (std::vector<KnownHost>{{"Den", "10.0.0.2", 9777, kF, true}, {"Study PC", "10.0.0.3", 9777, kG, false}}))
      << "saved unpaired before anything has connected";
  ASSERT_EQ(starts().size(), 1u);
  expect_pinned_start(starts()[0], kStudy, parse_fp_hex(kG));
  EXPECT_EQ(dialog_now(), nullptr);

  // An advertised text that is no fingerprint is saved as it was shown, and
  // the session accepts what it meets on first use.
  state_->busy = false;
  // Four hex digits are too short for a fingerprint, so parsing gives no pin, yet the text still
  // travels through the dialog into the store.
  const HostTarget odd{"Odd", "10.0.0.9", std::string("ABCD"), 9777, true};
  connect_to_host(state_, odd);
  ASSERT_TRUE(testkit::answer(dialog(), "Trust & Connect"));
  EXPECT_EQ(stored().back(), (KnownHost{"Odd", "10.0.0.9", 9777, "ABCD", false}));
  ASSERT_EQ(starts().size(), 2u);
  // The target keeps its "ABCD" text; it is the separate pin argument that is empty.
  expect_pinned_start(starts()[1], odd, std::nullopt);
}

// The store, the starts and the toasts are checked once at the end and so cover all three rounds,
// the PIN detour included.
TEST_F(TrustDialogs, NewHostOtherAnswers) {
  // "Pair with PIN…" opens the PIN dialog for this host; nothing is saved or started.
  connect_to_host(state_, kStudy);
  ASSERT_TRUE(testkit::answer(dialog(), "Pair with PIN\u2026"));
  // The answered question has given way to the PIN dialog, so dialog() now returns a different
  // one.
  AdwAlertDialog* pin = dialog();
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(view_alert(pin).heading, "Pair with PIN");
  EXPECT_EQ(view_alert(pin).body, "Arm pairing on Study PC " + kPinBody);
  ASSERT_TRUE(testkit::answer(pin, "Cancel"));

  // Cancel, and Escape (the close response), do nothing at all.
  connect_to_host(state_, kStudy);
  ASSERT_TRUE(testkit::answer(dialog(), "Cancel"));
  connect_to_host(state_, kStudy);
  ASSERT_TRUE(testkit::dismiss(dialog()));
  // Lets queued main-loop work run first, so that a dialog opened late would still be caught by
  // the next check.
  testkit::run_pending();
  EXPECT_EQ(dialog_now(), nullptr);
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(starts().empty());
  EXPECT_TRUE(toasts().empty());
}

// Both unknown hosts get the same question, whether or not they advertise a fingerprint, and
// unlike "New Host" the body does not show one.
TEST_F(TrustDialogs, PairingRequiredAsShownAndItsPinAnswer) {
  for (const HostTarget& target : {kBasement, kTyped}) {
    SCOPED_TRACE(target.name);
    connect_to_host(state_, target);
    AdwAlertDialog* d = dialog();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(view_alert(d), (AlertView{
                                 .heading = "Pairing Required",
                                 .body = target.name +
                                         " requires pairing.\n\nRequest access and approve this device in the host's "
                                         "console (or web UI) \u2014 no PIN needed. Or pair with the 4-digit PIN it "
                                         "can display.",
                                 .uses_markup = false,
                                 .button_labels = {"Cancel", "Use a PIN instead\u2026", "Request Access"},
                                 .default_response = "request",
                                 .close_response = "cancel",
                             }));
    EXPECT_EQ(view_response(d, "cancel"), (ResponseView{"Cancel", ADW_RESPONSE_DEFAULT, true}));
    EXPECT_EQ(view_response(d, "pin"), (ResponseView{"Use a PIN instead\u2026", ADW_RESPONSE_DEFAULT, true}));
    EXPECT_EQ(view_response(d, "request"), (ResponseView{"Request Access", ADW_RESPONSE_SUGGESTED, true}));
    ASSERT_TRUE(testkit::answer(d, "Use a PIN instead\u2026"));
    AdwAlertDialog* pin = dialog();
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(view_alert(pin).body, "Arm pairing on " + target.name + " " + kPinBody);
    // Closes the PIN dialog so that the next round's dialog() finds that round's question.
    ASSERT_TRUE(testkit::dismiss(pin));
  }
  // Escape on the question itself, as opposed to on the PIN dialog that followed it in the loop.
  connect_to_host(state_, kTyped);
  ASSERT_TRUE(testkit::dismiss(dialog()));
  EXPECT_TRUE(starts().empty());
  EXPECT_TRUE(stored().empty());
}

// The answer does two things together: it opens the waiting dialog and starts the session attempt,
// which receives that dialog and a cancel flag through its options.
TEST_F(TrustDialogs, RequestAccessWaitsForApproval) {
  const struct {
    HostTarget target;
    std::optional<Fingerprint> pin;
  } cases[] = {
      {kBasement, parse_fp_hex(kG)},  // its advertised fingerprint is pinned
      {kTyped, std::nullopt},         // nothing advertised: whatever the host shows
      {{"Odd", "10.0.0.9", std::string("xyz"), 9777, false}, std::nullopt},
  };
  // Each round clears the busy flag and the recorded starts left by the round before; otherwise
  // the pick would be ignored, or starts()[0] would belong to another case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.name);
    state_->busy = false;
    starts().clear();
    connect_to_host(state_, c.target);
    ASSERT_TRUE(testkit::answer(dialog(), "Request Access"));
    AdwAlertDialog* waiting = dialog();
    ASSERT_NE(waiting, nullptr);
    // The body names this machine as GLib reports it, so the expected text is built at run time.
    // With a lone Cancel button there is no default response, and Enter cannot end the wait by
    // accident.
    EXPECT_EQ(view_alert(waiting), (AlertView{
                                       .heading = "Waiting for Approval",
                                       .body = "Approve \u201c" + std::string(g_get_host_name()) + "\u201d in " +
                                               c.target.name +
                                               "\u2019s console or web UI.\n\nThis device is waiting to be let in "
                                               "\u2014 it connects automatically once you approve it.",
                                       .uses_markup = false,
                                       .button_labels = {"Cancel"},
                                       .default_response = "",
                                       .close_response = "cancel",
                                   }));
    EXPECT_EQ(view_response(waiting, "cancel"), (ResponseView{"Cancel", ADW_RESPONSE_DEFAULT, true}));

    ASSERT_EQ(starts().size(), 1u);
    const auto& start = starts()[0];
    EXPECT_EQ(start.target, c.target);
    EXPECT_EQ(start.pin, c.pin);
    // Much longer than the 15 s of a plain start, because a person has to approve the request at
    // the host.
    EXPECT_EQ(start.options.timeout, 185s);
    EXPECT_EQ(start.options.approval_dialog.get(), waiting) << "the session side closes it";
    // Must be an ASSERT, since the next line dereferences the flag. It starts out false and turns
    // true when the user gives up.
    ASSERT_TRUE(start.options.cancel);
    EXPECT_FALSE(start.options.cancel->load());
    EXPECT_TRUE(start.options.request_access);
    EXPECT_FALSE(start.was_busy);
    // Ends this wait so that the next case meets its own question and not this dialog.
    ASSERT_TRUE(testkit::answer(waiting, "Cancel"));
  }
  EXPECT_TRUE(stored().empty()) << "the session side saves the host once approved";
}

// Both ways out of the waiting dialog, the button and the close response, must have the same
// effect.
TEST_F(TrustDialogs, CancellingTheWaitFreesTheWindowAtOnce) {
  for (const bool escape : {false, true}) {
    SCOPED_TRACE(escape ? "Escape" : "Cancel");
    starts().clear();
    state_->busy = false;
    connect_to_host(state_, kTyped);
    ASSERT_TRUE(testkit::answer(dialog(), "Request Access"));
    AdwAlertDialog* waiting = dialog();
    ASSERT_NE(waiting, nullptr);
    ASSERT_EQ(starts().size(), 1u);
    // Taken before cancelling: this is the handle the attempt itself was given, so reading it
    // later shows what the attempt will see.
    const auto cancel = starts()[0].options.cancel;
    EXPECT_TRUE(state_->busy);
    // Cancelling does not wait for the attempt to end. It raises the flag and clears busy straight
    // away.
    ASSERT_TRUE(escape ? testkit::dismiss(waiting) : testkit::answer(waiting, "Cancel"));
    EXPECT_TRUE(cancel->load()) << "the attempt learns it at its next message";
    EXPECT_FALSE(state_->busy) << "another host may be picked while the attempt still runs";
    EXPECT_EQ(toasts(), std::vector<std::string>{"Cancelled \u2014 the request may still be pending on the host."});
  }
}

// The window is free when the host is picked and becomes busy while the question is open. Checking
// busy in connect_to_host alone would miss this, so the answer has to check it again.
TEST_F(TrustDialogs, RequestAccessAfterASessionBeganStartsNothing) {
  connect_to_host(state_, kTyped);
  AdwAlertDialog* question = dialog();
  ASSERT_NE(question, nullptr);
  state_->busy = true;  // a PIN pairing's session, say, started meanwhile
  ASSERT_TRUE(testkit::answer(question, "Request Access"));
  testkit::run_pending();
  EXPECT_EQ(dialog_now(), nullptr) << "no dialog that waits for nothing";
  EXPECT_TRUE(starts().empty());
  EXPECT_TRUE(state_->busy) << "the running session keeps the window";
}

TEST_F(TrustDialogs, KnownHostsStartAtOnce) {
  store({{"Den", "10.0.0.2", 9777, kF, true}});
  const HostTarget saved_row{"Den", "10.0.0.2", kF, 9777, false};
  const HostTarget typed{"10.0.0.2", "10.0.0.2", std::nullopt, 9777, false};
  connect_to_host(state_, saved_row);
  state_->busy = false;
  connect_to_host(state_, typed);
  ASSERT_EQ(starts().size(), 2u);
  expect_pinned_start(starts()[0], saved_row, parse_fp_hex(kF));
  // The target carries no fingerprint; the pin is the saved kF.
  expect_pinned_start(starts()[1], typed, parse_fp_hex(kF));
  EXPECT_EQ(dialog_now(), nullptr);
  EXPECT_TRUE(toasts().empty());
}

// The saved host has kF and now advertises kG. Although the target's last field is true, the "New
// Host" question with its trust button must not appear: a changed fingerprint leads to the PIN
// dialog instead.
TEST_F(TrustDialogs, ChangedFingerprintAsksForAPin) {
  store({{"Den", "10.0.0.2", 9777, kF, true}});
  const HostTarget rekeyed{"Den", "10.0.0.2", kG, 9777, true};
  connect_to_host(state_, rekeyed);
  AdwAlertDialog* pin = dialog();
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(view_alert(pin).heading, "Pair with PIN");
  EXPECT_EQ(view_alert(pin).body, "Arm pairing on Den " + kPinBody);
  EXPECT_EQ(toasts(), std::vector<std::string>{"Host fingerprint changed \u2014 re-pair with a PIN to continue"});
  EXPECT_TRUE(starts().empty());
  // Asking for the PIN adds no second record for the same host.
  EXPECT_EQ(stored().size(), 1u);
}

// The five targets stand for the outcomes tested above: new host, pairing required, typed address,
// known host and changed fingerprint. None may open a dialog, start a session or show a toast.
TEST_F(TrustDialogs, WhileBusyPickingAHostDoesNothing) {
  store({{"Den", "10.0.0.2", 9777, kF, true}});
  state_->busy = true;
  for (const HostTarget& target : {kStudy, kBasement, kTyped, HostTarget{"Den", "10.0.0.2", kF, 9777, false},
                                   HostTarget{"Den", "10.0.0.2", kG, 9777, true}}) {
    connect_to_host(state_, target);
  }
  testkit::run_pending();
  EXPECT_EQ(dialog_now(), nullptr);
  EXPECT_TRUE(starts().empty());
  EXPECT_TRUE(toasts().empty());
  EXPECT_TRUE(state_->busy);
}

// The name holds a tag and a bare ampersand. Read as markup, the tag would vanish into bold text
// and the ampersand would be a syntax error.
TEST_F(TrustDialogs, NamesAreShownAsText) {
  const HostTarget marked{"<b>Den & co</b>", "10.0.0.2", kG, 9777, true};
  connect_to_host(state_, marked);
  AdwAlertDialog* d = dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_FALSE(view_alert(d).uses_markup);
  const auto labels = testkit::label_texts(GTK_WIDGET(d));
  // Looks through the dialog's own labels, so the check covers what the widgets hold and not just
  // the body property.
  EXPECT_NE(std::ranges::find(labels, view_alert(d).body), labels.end()) << "the body reads exactly as the text";
}

}  // namespace
}  // namespace lumivar::client::trust
