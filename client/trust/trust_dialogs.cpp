/*
 * Asks the user how to trust a host and carries out the answer. Each question is an alert dialog
 * whose response id is passed with the target to a handler, which opens the PIN dialog, saves the
 * host and starts a session, or asks the host for access. An access request puts up a second
 * dialog that shares a cancel flag with the session being started. The ids given to a dialog and
 * those compared in its handler must stay the same text, since an unmatched id is ignored.
 */
#include "client/trust/trust_dialogs.h"

#include <format>
#include <memory>

#include "client/fingerprint_text.h"
#include "client/gtk/signal.h"
#include "client/known_hosts.h"
#include "client/trust/pin_dialog.h"
#include "client/window/toast.h"

namespace lumivar::client::trust {

namespace {

using window::AppState;
using window::AppStatePtr;

AdwAlertDialog* new_alert(const char* heading, const std::string& body) {
  // Heading and body are shown as text: host names never act as markup.
  return ADW_ALERT_DIALOG(adw_alert_dialog_new(heading, body.c_str()));
}

void present_over_window(const AppStatePtr& state, AdwAlertDialog* dialog) {
  adw_dialog_present(ADW_DIALOG(dialog), GTK_WIDGET(state->window.get()));
}

// A dialog's answer reaches its handler while the window (and so the state)
// lives; the dialog holds the state only weakly, since the window holds the
// dialog.
template <typename Handler>
void on_response(AdwAlertDialog* dialog, const AppStatePtr& state, HostTarget target, Handler handler) {
  // Connected without a detail, so it runs for each response id, the close response included, and
  // the handler tells them apart.
  gtk::connect(dialog, "response",
               [weak = std::weak_ptr<AppState>(state), target = std::move(target), handler](AdwAlertDialog*,
                                                                                           const char* response) {
                 if (auto s = weak.lock()) handler(s, target, response);
               });
}

// Saves the host before starting, marked as not paired. Once saved, a later connect_to_host that
// meets the same advertised text finds it in decide_advertised and starts without asking.
void trust_as_shown(const AppStatePtr& state, const HostTarget& target) {
  const std::string shown = target.fp_hex.value_or("");
  KnownHosts saved = load_known_hosts();
  saved.upsert(KnownHost{.name = target.name, .addr = target.addr, .port = target.port, .fp_hex = shown, .paired = false});
  (void)save_known_hosts(saved.hosts);  // the session starts whether or not the host could be saved
  stream::start_session(state, target, parse_fp_hex(shown), pinned_start());
}

void request_access(const AppStatePtr& state, const HostTarget& target) {
  // A session or speed test began since the question was asked: the
  // request could not start, and a waiting dialog would wait for nothing.
  if (state->busy) return;
  const std::optional<Fingerprint> pin = target.fp_hex ? parse_fp_hex(*target.fp_hex) : std::nullopt;
  // Shared by the dialog's Cancel handler and the session's options, so it lives as long as either
  // of them holds it.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // Comes before the start because the session's options carry a reference to this dialog.
  gtk::ObjectPtr<AdwAlertDialog> waiting = present_approval_dialog(state, target, cancel);
  stream::start_session(state, target, pin, access_request_start(std::move(waiting), std::move(cancel)));
}

}  // namespace

std::string new_host_body(const HostTarget& target) {
  return std::format(
      "{} at {}:{}\n\nCertificate fingerprint:\n{}\n\nPairing with a PIN verifies it; trusting accepts it as-is.",
      target.name, target.addr, target.port, target.fp_hex.value_or(""));
}

std::string pairing_required_body(std::string_view host_name) {
  return std::format(
      "{} requires pairing.\n\nRequest access and approve this device in the host's console (or web UI) \u2014 no PIN "
      "needed. Or pair with the 4-digit PIN it can display.",
      host_name);
}

std::string approval_body(std::string_view this_machine, std::string_view host_name) {
  return std::format(
      "Approve \u201c{}\u201d in {}\u2019s console or web UI.\n\nThis device is waiting to be let in \u2014 it connects "
      "automatically once you approve it.",
      this_machine, host_name);
}

// GLib owns the returned string, so it is copied here and must not be freed.
std::string this_machine_name() { return g_get_host_name(); }

void show_new_host_dialog(const AppStatePtr& state, HostTarget target) {
  AdwAlertDialog* dialog = new_alert("New Host", new_host_body(target));
  // Pairs of id and label, ended by nullptr; without it the variadic call would read past its
  // arguments.
  adw_alert_dialog_add_responses(dialog, "cancel", "Cancel", "pair", "Pair with PIN\u2026", "trust", "Trust & Connect",
                                 nullptr);
  adw_alert_dialog_set_response_appearance(dialog, "trust", ADW_RESPONSE_SUGGESTED);
  adw_alert_dialog_set_default_response(dialog, "trust");
  // Escape answers with this id, which on_new_host_response matches to no branch, so dismissing
  // the dialog changes nothing.
  adw_alert_dialog_set_close_response(dialog, "cancel");
  on_response(dialog, state, std::move(target), on_new_host_response);
  present_over_window(state, dialog);
}

void show_pairing_required_dialog(const AppStatePtr& state, HostTarget target) {
  AdwAlertDialog* dialog = new_alert("Pairing Required", pairing_required_body(target.name));
  adw_alert_dialog_add_responses(dialog, "cancel", "Cancel", "pin", "Use a PIN instead\u2026", "request",
                                 "Request Access", nullptr);
  adw_alert_dialog_set_response_appearance(dialog, "request", ADW_RESPONSE_SUGGESTED);
  adw_alert_dialog_set_default_response(dialog, "request");
  adw_alert_dialog_set_close_response(dialog, "cancel");
  on_response(dialog, state, std::move(target), on_pairing_required_response);
  present_over_window(state, dialog);
}

void on_new_host_response(const AppStatePtr& state, const HostTarget& target, std::string_view response) {
  if (response == "pair") {
    show_pin_dialog(state, target);
  } else if (response == "trust") {
    trust_as_shown(state, target);
  }
}

void on_pairing_required_response(const AppStatePtr& state, const HostTarget& target, std::string_view response) {
  if (response == "pin") {
    show_pin_dialog(state, target);
  } else if (response == "request") {
    request_access(state, target);
  }
}

// The returned reference goes into the session's options; the dialog's own handler holds only the
// flag and a weak pointer to the state.
gtk::ObjectPtr<AdwAlertDialog> present_approval_dialog(const AppStatePtr& state, const HostTarget& target,
                                                       const CancelFlag& cancel) {
  auto dialog = gtk::retain(new_alert("Waiting for Approval", approval_body(this_machine_name(), target.name)));
  adw_alert_dialog_add_response(dialog.get(), "cancel", "Cancel");
  adw_alert_dialog_set_close_response(dialog.get(), "cancel");
  // The detail limits this to the cancel id; the flag is captured by value, so it outlives the
  // call to request_access.
  gtk::connect(dialog.get(), "response::cancel",
               [weak = std::weak_ptr<AppState>(state), cancel](AdwAlertDialog*, const char*) {
                 if (auto s = weak.lock()) on_approval_cancel(s, cancel);
               });
  present_over_window(state, dialog.get());
  return dialog;
}

void on_approval_cancel(const AppStatePtr& state, const CancelFlag& cancel) {
  cancel->store(true);
  // connect_to_host returns early while busy is set; clearing it here lets the user pick another
  // host without waiting for the cancelled attempt to end.
  state->busy = false;
  window::add_toast(state->toast_overlay.get(), std::string(kApprovalCancelledToast));
}

}  // namespace lumivar::client::trust
