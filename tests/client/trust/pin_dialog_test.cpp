/*
 * Checks how the PIN dialog looks and what follows once a pairing worker reports. The result takes
 * the real path: await_result starts the waiting task on the main loop and returns the sending end
 * of its queue, send_from_worker fills that from another thread, and the loop then lets the task
 * act. A proven fingerprint is saved as paired, announced in a toast and handed to the session
 * start, which here only records the call. A failure ends in a toast alone, and a sender dropped
 * without a result ends in nothing.
 */
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/trust/pairing_worker.h"
#include "client/trust/pin_dialog.h"
#include "tests/client/trust/trust_window.h"
#include "tests/testkit/widget_tree.h"

namespace lumivar::client::trust {
namespace {

using namespace std::chrono_literals;
using testkit::AlertView;
using testkit::ResponseView;
using testkit::view_alert;
using testkit::view_response;

const std::string kF(64, 'a');
const std::string kG(64, 'b');
// The fields are name, address, fingerprint, port and whether pairing is optional. The KnownHost
// rows below put the port before the fingerprint and end with the paired flag.
const HostTarget kStudy{"Study PC", "10.0.0.3", kG, 9777, true};

class PinDialog : public testing::TrustWindow {
 protected:
  // Null both when there is no extra child and when it is some other widget, so a single check in
  // the test covers the two.
  GtkEntry* entry(AdwAlertDialog* d) {
    GtkWidget* extra = adw_alert_dialog_get_extra_child(d);
    return extra != nullptr && GTK_IS_ENTRY(extra) ? GTK_ENTRY(extra) : nullptr;
  }

  // The result task as the PIN dialog spawns it, fed by the test in place
  // of the worker.
  core::Sender<PairingResult> await_result(const HostTarget& target) {
    // One slot is enough, as a pairing reports once, and it lets try_send succeed without waiting
    // for the main loop.
    auto [tx, rx] = core::make_bounded_queue<PairingResult>(1);
    // The task gets the state as a weak pointer, so a pairing still waiting does not by itself
    // keep the state alive.
    gtk::spawn(await_pairing_result(gtk::MainLoopReceiver<PairingResult>(std::move(rx)), target,
                                    std::weak_ptr<window::AppState>(state_)));
    // A structured binding is not moved implicitly on return, so the move is written out.
    return std::move(tx);
  }
  // Joins before returning, so the result is already queued and the test has only to run the main
  // loop.
  static void send_from_worker(core::Sender<PairingResult> tx, PairingResult result) {
    std::thread([tx = std::move(tx), result = std::move(result)]() mutable { (void)tx.try_send(std::move(result)); })
        .join();
  }
};

TEST_F(PinDialog, AsShown) {
  show_pin_dialog(state_, kStudy);
  AdwAlertDialog* d = dialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(view_alert(d), (AlertView{
                               .heading = "Pair with PIN",
                               .body = "Arm pairing on Study PC (console or web UI), then enter the PIN it displays.",
                               .uses_markup = false,
                               .button_labels = {"Cancel", "Pair"},
                               .default_response = "pair",
                               .close_response = "cancel",
                           }));
  EXPECT_EQ(view_response(d, "cancel"), (ResponseView{"Cancel", ADW_RESPONSE_DEFAULT, true}));
  EXPECT_EQ(view_response(d, "pair"), (ResponseView{"Pair", ADW_RESPONSE_SUGGESTED, true}));
  GtkEntry* e = entry(d);
  ASSERT_NE(e, nullptr) << "a single-line text entry as the extra child";
  EXPECT_STREQ(gtk_entry_get_placeholder_text(e), "4-digit PIN shown by the host");
  EXPECT_EQ(gtk_entry_get_max_length(e), 0) << "no length limit";
  EXPECT_TRUE(gtk_entry_get_visibility(e));
  // Enter in the entry therefore triggers the default response, "pair".
  EXPECT_TRUE(gtk_entry_get_activates_default(e));
  // No input filter: anything typed stays as typed.
  gtk_editable_set_text(GTK_EDITABLE(e), " 12a\u00e9 ");
  EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(e)), " 12a\u00e9 ");
  ASSERT_TRUE(testkit::answer(d, "Cancel"));
  EXPECT_TRUE(toasts().empty());
}

TEST_F(PinDialog, PairedHostIsSavedAsPairedAndStartedPinned) {
  // Saved unpaired under the fingerprint the pairing proves: that entry
  // becomes paired and takes the target's name, address and port.
  store({{"Old name", "10.0.0.99", 1234, kG, false}, {"Den", "10.0.0.2", 9777, kF, true}});
  send_from_worker(await_result(kStudy), *parse_fp_hex(kG));
  // Only the start is waited for, so the save and the toast must be done by the time it shows up.
  ASSERT_TRUE(testkit::run_until([&] { return !starts().empty(); }, 5s));
  // The entry is found by its fingerprint and updated in place: it stays first, and Den is
  // untouched.
  EXPECT_EQ(stored(), (std::vector<KnownHost>{{"Study PC", "10.0.0.3", 9777, kG, true}, {"Den", "10.0.0.2", 9777, kF, true}}));
  EXPECT_EQ(toasts(), std::vector<std::string>{"Paired \u2014 connecting\u2026"});
  ASSERT_EQ(starts().size(), 1u);
  EXPECT_EQ(starts()[0].target, kStudy);
  EXPECT_EQ(starts()[0].pin, parse_fp_hex(kG));
  EXPECT_EQ(starts()[0].options.timeout, 15s);
  // Pairing has settled the trust question, so the start carries no approval dialog, no cancel and
  // no request for access.
  EXPECT_FALSE(starts()[0].options.approval_dialog);
  EXPECT_FALSE(starts()[0].options.cancel);
  EXPECT_FALSE(starts()[0].options.request_access);
}

TEST_F(PinDialog, PairingWhileBusySavesButStartsNothingMore) {
  state_->busy = true;
  send_from_worker(await_result(kStudy), *parse_fp_hex(kG));
  ASSERT_TRUE(testkit::run_until([&] { return !starts().empty(); }, 5s));
  EXPECT_TRUE(starts()[0].was_busy) << "handed to the session start, which ignores it while busy";
  // No entry was stored beforehand, so the host is added as a new one.
  EXPECT_EQ(stored(), (std::vector<KnownHost>{{"Study PC", "10.0.0.3", 9777, kG, true}}));
  EXPECT_EQ(toasts(), std::vector<std::string>{"Paired \u2014 connecting\u2026"});
}

TEST_F(PinDialog, FailureIsToastedAndChangesNothing) {
  store({{"Den", "10.0.0.2", 9777, kF, true}});
  const std::string text = pairing_failure_text(core::CoreError::crypto());
  EXPECT_EQ(text, "Pairing failed: Crypto (wrong PIN, or pairing not armed?)");
  // The failure arrives as finished text, and the toast must show it unchanged.
  send_from_worker(await_result(kStudy), std::unexpected(text));
  EXPECT_EQ(toasts(), std::vector<std::string>{text});
  EXPECT_TRUE(starts().empty());
  EXPECT_EQ(stored(), (std::vector<KnownHost>{{"Den", "10.0.0.2", 9777, kF, true}}));
  EXPECT_FALSE(state_->busy) << "pairing neither sets nor needs busy";

  // A worker that ended without a word: nothing at all.
  { auto tx = await_result(kStudy); }
  // The only sender died at the closing brace above; this turn of the loop lets the task notice
  // that the queue ended empty.
  testkit::run_pending();
  EXPECT_TRUE(toasts().empty());
  EXPECT_TRUE(starts().empty());
}

// The hint in brackets follows every error tried here, even a timeout. An error's argument is
// quoted after its name.
TEST_F(PinDialog, FailureTexts) {
  EXPECT_EQ(pairing_failure_text(core::CoreError::timeout()), "Pairing failed: Timeout (wrong PIN, or pairing not armed?)");
  EXPECT_EQ(pairing_failure_text(core::CoreError::invalid_arg("host:port")),
            "Pairing failed: InvalidArg(\"host:port\") (wrong PIN, or pairing not armed?)");
}

}  // namespace
}  // namespace lumivar::client::trust
