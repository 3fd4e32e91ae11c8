/*
 * Turns a chosen host into one next step: it reads the saved hosts, lets decide_trust pick an
 * action and visits the result, which either starts a session or opens a dialog. The target is
 * moved only after the decision has read it, and only one handler runs.
 */
#include "client/trust/connect_to_host.h"

#include <string>
#include <variant>

#include "client/known_hosts.h"
#include "client/trust/pin_dialog.h"
#include "client/trust/trust_decision.h"
#include "client/trust/trust_dialogs.h"
#include "client/window/toast.h"

namespace lumivar::client::trust {

namespace {

// Merges the lambdas into one overload set; std::visit needs a match for each alternative, so a
// new TrustAction alternative with no lambda fails to compile.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

void connect_to_host(const window::AppStatePtr& state, HostTarget target) {
  if (state->busy) return;
  const TrustAction action = decide_trust(target, load_known_hosts());
  std::visit(Overloaded{
                 [&](const StartPinned& start) { stream::start_session(state, std::move(target), start.pin, pinned_start()); },
                 [&](AskNewHost) { show_new_host_dialog(state, std::move(target)); },
                 [&](AskPairing) { show_pairing_required_dialog(state, std::move(target)); },
                 [&](FingerprintChanged) {
                   window::add_toast(state->toast_overlay.get(), std::string(kFingerprintChangedToast));
                   show_pin_dialog(state, std::move(target));
                 },
             },
             action);
}

}  // namespace lumivar::client::trust
