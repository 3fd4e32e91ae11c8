#pragma once
// The two ways the trust side starts a session: pinned (a known, shown or
// paired fingerprint, or first use), and an access request that the host's
// operator must approve while "Waiting for Approval" is shown.

#include <atomic>
#include <chrono>
#include <memory>

#include <adwaita.h>

#include "client/gtk/object_ptr.h"
#include "client/stream/session_start.h"

namespace lumivar::client::trust {

using namespace std::chrono_literals;

inline constexpr std::chrono::seconds kPinnedConnectTimeout = 15s;
// Long enough for the operator to notice the request and approve it.
inline constexpr std::chrono::seconds kAccessRequestTimeout = 185s;

// Set once by the approval dialog's Cancel; read by the session's UI loop.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

inline stream::ConnectOptions pinned_start() {
  return {.timeout = kPinnedConnectTimeout, .approval_dialog = nullptr, .cancel = nullptr, .request_access = false};
}

inline stream::ConnectOptions access_request_start(gtk::ObjectPtr<AdwAlertDialog> approval_dialog, CancelFlag cancel) {
  return {.timeout = kAccessRequestTimeout,
          .approval_dialog = std::move(approval_dialog),
          .cancel = std::move(cancel),
          .request_access = true};
}

}  // namespace lumivar::client::trust
