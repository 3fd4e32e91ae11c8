#pragma once
// The "Pair with PIN" dialog: the host's operator arms pairing and the host
// shows a 4-digit PIN, which the user types here. Opened from New Host,
// Pairing Required, the fingerprint-changed road and a rejected pinned
// connection.

#include <string>

#include "client/host_target.h"
#include "client/window/app_state.h"

namespace lumivar::client::trust {

inline constexpr const char* kPinPlaceholder = "4-digit PIN shown by the host";

std::string pin_dialog_body(std::string_view host_name);

void show_pin_dialog(const window::AppStatePtr& state, HostTarget target);

// The "pair" answer (the button or Enter in the entry): starts the worker
// with the text as typed and the task that awaits its outcome. Pairing
// neither tests nor sets busy.
void on_pin_dialog_pair(const window::AppStatePtr& state, const HostTarget& target, std::string pin_text);

}  // namespace lumivar::client::trust
