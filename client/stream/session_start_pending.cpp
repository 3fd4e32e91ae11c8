#include "client/stream/session_start.h"

#include "core/support/log.h"

namespace lumivar::client::stream {

// Streaming from the window is not built into this client yet: a start is
// logged as such and nothing else happens (busy is left as it was).
void start_session(const window::AppStatePtr&, HostTarget target, std::optional<core::client::Fingerprint> pin,
                   ConnectOptions options) {
  log::warn("lumivar_client::app", "streaming from the window is not built into this client yet",
            log::field("addr", target.addr), log::field("port", target.port), log::field("pinned", pin.has_value()),
            log::field("request_access", options.request_access));
}

}  // namespace lumivar::client::stream
