#include "client/speed_test/speed_test_worker.h"

#include <format>
#include <memory>
#include <system_error>
#include <thread>

#include "core/client/client_session.h"
#include "core/support/log.h"

namespace lumivar::client::speed_test {

namespace {

constexpr std::string_view kLog = "lumivar_client::speed_test";

using core::client::ClientSession;

// The probe on a connected session: the host's result within the
// deadline, then a last look once the final datagrams are in.
SpeedTestOutcome probe(ClientSession& session) {
  if (auto started = session.start_speed_test(kProbeTargetKbps, kProbeDurationMs); !started) {
    return std::unexpected("probe: " + started.error().debug());
  }
  const auto deadline = std::chrono::steady_clock::now() + kResultDeadline;
  for (;;) {
    // sleep_for resumes after a signal for the time that is left.
    std::this_thread::sleep_for(kPollInterval);
    if (session.speed_test_report().done) break;
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected(std::string("probe timed out"));
  }
  std::this_thread::sleep_for(kFinalWait);
  return session.speed_test_report();
}

SpeedTestOutcome measure(SpeedTestInput& input) {
  auto connected = ClientSession::connect(
      {
          .host = input.addr,
          .port = input.port,
          .mode = core::Mode{1280, 720, 60},
          .compositor = 0,
          .gamepad = 0,
          .bitrate_kbps = 0,
          .extra_flag = 0,
          .audio_channels = 2,
          .extra = std::nullopt,
          .pin = input.pin,
          .identity = input.identity,
      },
      kConnectTimeout);
  if (!connected) return std::unexpected("connect: " + connected.error().debug());
  std::shared_ptr<ClientSession> session = std::move(*connected);
  SpeedTestOutcome outcome = probe(*session);
  session.reset();  // the last reference: the session's thread ends and the connection closes
  return outcome;
}

}  // namespace

void run_speed_test(SpeedTestInput input) {
  SpeedTestOutcome outcome = measure(input);
  (void)input.outcome_tx.try_send(std::move(outcome));  // unbounded: never full
}

void spawn_speed_test_worker(SpeedTestInput input) {
  try {
    std::thread(run_speed_test, std::move(input)).detach();
  } catch (const std::system_error& e) {
    log::fatal(kLog, std::format("spawn speed test thread: {}", e.what()));
  }
}

}  // namespace lumivar::client::speed_test
