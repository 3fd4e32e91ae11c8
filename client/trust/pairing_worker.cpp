#include "client/trust/pairing_worker.h"

#include <format>
#include <system_error>
#include <thread>

#include "client/known_hosts.h"
#include "client/trust/session_starts.h"
#include "client/utf8.h"
#include "client/window/toast.h"
#include "core/client/pairing.h"
#include "core/support/log.h"

namespace lumivar::client::trust {

namespace {

constexpr std::string_view kLog = "lumivar_client::trust";

}  // namespace

std::string pairing_failure_text(const core::CoreError& error) {
  return std::format("Pairing failed: {} (wrong PIN, or pairing not armed?)", error.debug());
}

void run_pairing(PairingInput input) {
  std::string pin(trim_unicode_whitespace(input.pin));
  auto fp = core::client::pair_with_pin(input.addr, input.port, input.identity, pin, input.device_name,
                                        kPairingTimeout);
  core::wipe_secret(pin);
  PairingResult result = fp ? PairingResult(*fp) : std::unexpected(pairing_failure_text(fp.error()));
  // The slot holds one message and this is the only one; when the window
  // side has gone the outcome is dropped.
  (void)input.result_tx.try_send(std::move(result));
}

void spawn_pairing_worker(PairingInput input) {
  try {
    std::thread(run_pairing, std::move(input)).detach();
  } catch (const std::system_error& e) {
    log::fatal(kLog, std::format("spawn pairing thread: {}", e.what()));
  }
}

gtk::Task await_pairing_result(gtk::MainLoopReceiver<PairingResult> result_rx, HostTarget target,
                               std::weak_ptr<window::AppState> state) {
  std::optional<PairingResult> result = co_await result_rx.next();
  if (!result) co_return;  // the worker ended without a word
  if (!*result) {
    if (auto s = state.lock()) window::add_toast(s->toast_overlay.get(), result->error());
    co_return;
  }
  const Fingerprint fp = **result;
  // The pairing holds on the host whether or not this window is still there.
  KnownHosts saved = load_known_hosts();
  saved.upsert(KnownHost{.name = target.name, .addr = target.addr, .port = target.port, .fp_hex = fp_to_hex(fp), .paired = true});
  (void)save_known_hosts(saved.hosts);
  auto s = state.lock();
  if (!s) co_return;
  window::add_toast(s->toast_overlay.get(), "Paired \u2014 connecting\u2026");
  stream::start_session(s, std::move(target), fp, pinned_start());
}

}  // namespace lumivar::client::trust
