#pragma once
// The speed test's shared accumulator and the report arithmetic. The state is
// a plain value; its owner (the session) keeps it behind one lock and calls
// these functions while holding it.

#include <cstdint>
#include <optional>

#include "core/client/control_messages.h"

namespace lumivar::core::client {

struct SpeedTestState {
  std::optional<std::uint64_t> first_packets;
  std::optional<std::uint64_t> first_bytes;
  std::uint64_t latest_packets = 0;
  std::uint64_t latest_bytes = 0;
  std::uint64_t frozen_packets = 0;
  std::uint64_t frozen_bytes = 0;
  std::uint64_t host_goodput_bytes = 0;
  std::uint32_t host_value = 0;
  std::uint32_t wire_packets_sent = 0;
  std::uint32_t send_dropped = 0;
  std::uint32_t duration_ms = 0;
  bool active = false;
  bool done = false;

  friend bool operator==(const SpeedTestState&, const SpeedTestState&) = default;
};

struct SpeedTestReport {
  std::uint64_t delivered_bytes = 0;
  std::uint64_t host_goodput_bytes = 0;
  std::uint32_t delivered_packets = 0;  // low 32 bits
  std::uint32_t host_value = 0;
  std::uint32_t duration_ms = 0;
  std::uint32_t throughput_kbps = 0;
  float loss_pct = 0;
  float drop_pct = 0;
  std::uint32_t wire_packets_sent = 0;
  std::uint32_t send_dropped = 0;
  bool done = false;

  friend bool operator==(const SpeedTestReport&, const SpeedTestReport&) = default;
};

// A new test: everything cleared, then active and not done.
void begin_speed_test(SpeedTestState& state);

// One frame-pump pass: while a test runs and is unanswered, the live
// counters become the latest values (and the first ones, when still unset).
void sample_speed_test(SpeedTestState& state, std::uint64_t datagrams_received, std::uint64_t bytes_received);

// The host's result: freezes the delivered counts and stores its figures,
// whether or not a test was started; `active` is left alone.
void freeze_speed_test(SpeedTestState& state, const SpeedTestResult& result);

// The packets delivered while the test ran (frozen once answered).
std::uint64_t delivered_packets(const SpeedTestState& state);
std::uint64_t delivered_bytes(const SpeedTestState& state);

SpeedTestReport speed_test_report(const SpeedTestState& state);

}  // namespace lumivar::core::client
