#pragma once
// The PIN exchange off the main thread: a detached worker runs the blocking
// exchange and sends its one outcome to a task on the main loop, which
// saves the host as paired and starts a session pinned to what the pairing
// proved.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "client/fingerprint_text.h"
#include "client/gtk/main_loop_receiver.h"
#include "client/gtk/task.h"
#include "client/host_target.h"
#include "client/window/app_state.h"
#include "core/client/client_identity.h"
#include "core/support/core_error.h"
#include "core/support/queue.h"

namespace lumivar::client::trust {

using namespace std::chrono_literals;

inline constexpr std::chrono::seconds kPairingTimeout = 90s;

// The host's fingerprint, or the text to show.
using PairingResult = std::expected<Fingerprint, std::string>;

// What the worker owns: copies, so that it touches nothing of the window.
struct PairingInput {
  std::string addr;
  std::uint16_t port = 0;
  core::client::ClientIdentity identity;
  std::string pin;  // as typed; a secret, never logged
  std::string device_name;
  core::Sender<PairingResult> result_tx;

  PairingInput() = default;
  PairingInput(PairingInput&&) = default;
  PairingInput& operator=(PairingInput&&) = default;
  ~PairingInput() { core::wipe_secret(pin); }
};

// "Pairing failed: … (wrong PIN, or pairing not armed?)"; a wrong PIN, a
// pairing not armed and a refusal look alike on purpose.
std::string pairing_failure_text(const core::CoreError& error);

// The worker's body: trims the PIN, runs the exchange (at most 90 s plus
// its closing wait) and sends the outcome; dropped when nobody awaits it.
void run_pairing(PairingInput input);

// Starts the detached worker; a thread that cannot be started stops the
// program (nothing else could pair either).
void spawn_pairing_worker(PairingInput input);

// The main-loop side: waits for the worker's one message and acts on it.
gtk::Task await_pairing_result(gtk::MainLoopReceiver<PairingResult> result_rx, HostTarget target,
                               std::weak_ptr<window::AppState> state);

}  // namespace lumivar::client::trust
