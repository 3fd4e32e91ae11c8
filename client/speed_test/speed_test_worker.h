#pragma once
// The measurement itself, on a worker thread: connect to the host as a
// session does (nothing is decoded), ask for a burst of probe traffic, poll
// for the host's result, and send the outcome to the window.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "client/fingerprint_text.h"
#include "core/client/client_identity.h"
#include "core/client/speed_test.h"
#include "core/support/queue.h"

namespace lumivar::client::speed_test {

using namespace std::chrono_literals;

inline constexpr std::chrono::seconds kConnectTimeout = 15s;
// What the host is asked for: more than any link carries, for two seconds.
inline constexpr std::uint32_t kProbeTargetKbps = 3'000'000;
inline constexpr std::uint32_t kProbeDurationMs = 2000;
inline constexpr std::chrono::milliseconds kPollInterval = 250ms;
// From the start of the probe until the host must have answered.
inline constexpr std::chrono::seconds kResultDeadline = 10s;
// After the host's result, for the last probe datagrams to be counted.
inline constexpr std::chrono::milliseconds kFinalWait = 400ms;

// The final report, or the text the status label shows instead.
using SpeedTestOutcome = std::expected<core::client::SpeedTestReport, std::string>;

// Copies of everything the worker uses: it never touches the window.
struct SpeedTestInput {
  std::string addr;
  std::uint16_t port = 0;
  std::optional<Fingerprint> pin;  // none: whatever certificate the host shows (nothing is stored)
  core::client::ClientIdentity identity;
  core::Sender<SpeedTestOutcome> outcome_tx;
};

// The worker's body. The session is released (its connection closed)
// before the outcome is sent; an outcome nobody awaits is dropped.
void run_speed_test(SpeedTestInput input);

// Starts the detached worker; a thread that cannot be started is a broken
// invariant.
void spawn_speed_test_worker(SpeedTestInput input);

}  // namespace lumivar::client::speed_test
