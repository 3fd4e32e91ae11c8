#pragma once
// What the session thread tells the window, in this order for one session:
// either ConnectFailed alone, or Connected, any number of Stats, and exactly
// one Ended.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/client/client_session.h"
#include "core/support/mode.h"

namespace lumivar::client::session {

struct Connected {
  core::Mode mode{};                         // what the host chose
  core::client::Fingerprint host_fp{};       // as seen during the handshake
  std::shared_ptr<core::client::ClientSession> session{};
};

struct ConnectFailed {
  bool trust_rejected = false;  // only when the host's identity was refused
  std::string msg{};            // shown to the user
};

struct Ended {
  std::optional<std::string> reason{};  // none: ended locally (stop flag)
};

// The last window of about one second.
struct Stats {
  float fps = 0;
  float mbps = 0;
  float decode_ms = 0;
  float latency_ms = 0;
};

using SessionMsg = std::variant<Connected, ConnectFailed, Ended, Stats>;

}  // namespace lumivar::client::session
