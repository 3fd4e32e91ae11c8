#pragma once
// The one door through which the window starts a streaming session: the busy
// check, the mode, the host preference codes, the session thread and its
// links, and the main-loop task that follows the session.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include <adwaita.h>

#include "client/gtk/object_ptr.h"
#include "client/host_target.h"
#include "client/window/app_state.h"
#include "core/client/client_identity.h"

namespace lumivar::client::stream {

using namespace std::chrono_literals;

// Per-start options, made by the caller.
struct ConnectOptions {
  std::chrono::nanoseconds timeout = 15s;  // 185 s for an access request
  // The "Waiting for Approval" dialog of an access request; closed when the
  // session's first message arrives.
  gtk::ObjectPtr<AdwAlertDialog> approval_dialog;
  // Set by that dialog's Cancel.
  std::shared_ptr<std::atomic<bool>> cancel;
  bool request_access = false;
};

// Main thread only. Does nothing while `state->busy` is set.
void start_session(const window::AppStatePtr& state, HostTarget target, std::optional<core::client::Fingerprint> pin,
                   ConnectOptions options);

}  // namespace lumivar::client::stream
