#pragma once
// The questions the trust decision asks: "New Host" (a host that shows its
// fingerprint and lets pairing be skipped), "Pairing Required" (every other
// unknown host) and "Waiting for Approval" (while an access request waits
// for the host's operator). Each is an alert dialog over the main window.

#include <string>
#include <string_view>

#include <adwaita.h>

#include "client/gtk/object_ptr.h"
#include "client/host_target.h"
#include "client/trust/session_starts.h"
#include "client/window/app_state.h"

namespace lumivar::client::trust {

inline constexpr std::string_view kFingerprintChangedToast = "Host fingerprint changed \u2014 re-pair with a PIN to continue";
inline constexpr std::string_view kApprovalCancelledToast = "Cancelled \u2014 the request may still be pending on the host.";

std::string new_host_body(const HostTarget& target);
std::string pairing_required_body(std::string_view host_name);
// `this_machine` is how the host's operator sees this device.
std::string approval_body(std::string_view this_machine, std::string_view host_name);

// This machine's name as the host's operator sees it in requests and pairings.
std::string this_machine_name();

void show_new_host_dialog(const window::AppStatePtr& state, HostTarget target);
void show_pairing_required_dialog(const window::AppStatePtr& state, HostTarget target);

// The answers, by response id; ids without a meaning (cancel, a dismissal) do nothing.
void on_new_host_response(const window::AppStatePtr& state, const HostTarget& target, std::string_view response);
void on_pairing_required_response(const window::AppStatePtr& state, const HostTarget& target,
                                  std::string_view response);

// Built and presented by "Request Access"; its Cancel (or Escape) runs
// on_approval_cancel with `cancel`.
gtk::ObjectPtr<AdwAlertDialog> present_approval_dialog(const window::AppStatePtr& state, const HostTarget& target,
                                                       const CancelFlag& cancel);
// The user gave up waiting: the attempt is told through the flag, another
// host may be picked at once, and the user learns the request may linger.
void on_approval_cancel(const window::AppStatePtr& state, const CancelFlag& cancel);

}  // namespace lumivar::client::trust
