#include "client/app/connect_to_host.h"

#include <algorithm>
#include <optional>

#include "client/fingerprint_text.h"
#include "client/known_hosts.h"
#include "client/stream/session_start.h"
#include "core/support/log.h"

namespace lumivar::client::app {

namespace {
constexpr std::string_view kLog = "lumivar_client::app";

// The fingerprint a saved host pins for this target, when one does: by the
// advertised fingerprint text when there is one, else by address and port.
// The outer optional is empty when no saved host vouches for the target; the
// inner one is empty when the advertised text names a saved host but does not
// parse (the session then trusts what it meets).
std::optional<std::optional<core::client::Fingerprint>> saved_pin(const HostTarget& target) {
  const KnownHosts saved = load_known_hosts();
  if (target.fp_hex) {
    const bool known = std::ranges::any_of(saved.hosts, [&](const KnownHost& h) { return h.fp_hex == *target.fp_hex; });
    if (!known) return std::nullopt;
    return parse_fp_hex(*target.fp_hex);
  }
  const auto match = std::ranges::find_if(
      saved.hosts, [&](const KnownHost& h) { return h.addr == target.addr && h.port == target.port; });
  if (match == saved.hosts.end()) return std::nullopt;
  auto pin = parse_fp_hex(match->fp_hex);
  if (!pin) return std::nullopt;
  return pin;
}
}  // namespace

void connect_to_host(const window::AppStatePtr& state, HostTarget target) {
  if (state->busy) return;
  if (auto pin = saved_pin(target)) {
    stream::start_session(state, std::move(target), *pin, stream::ConnectOptions{});
    return;
  }
  log::warn(kLog, "connecting from the window is not built into this client yet", log::field("addr", target.addr),
            log::field("port", target.port));
}

void show_speed_test_dialog(const window::AppStatePtr&, HostTarget target) {
  log::warn(kLog, "the network speed test is not built into this client yet", log::field("addr", target.addr),
            log::field("port", target.port));
}

}  // namespace lumivar::client::app
