#include "core/client/speed_test.h"

#include <limits>

namespace lumivar::core::client {
namespace {

// latest − first, or 0 when no first value was taken or the counter went
// backwards.
std::uint64_t since_first(const std::optional<std::uint64_t>& first, std::uint64_t latest) {
  if (!first || latest < *first) return 0;
  return latest - *first;
}

}  // namespace

void begin_speed_test(SpeedTestState& state) {
  state = SpeedTestState{};
  state.active = true;
  state.done = false;
}

void sample_speed_test(SpeedTestState& state, std::uint64_t datagrams_received, std::uint64_t bytes_received) {
  if (!state.active || state.done) return;
  state.latest_packets = datagrams_received;
  state.latest_bytes = bytes_received;
  if (!state.first_packets) state.first_packets = datagrams_received;
  if (!state.first_bytes) state.first_bytes = bytes_received;
}

void freeze_speed_test(SpeedTestState& state, const SpeedTestResult& result) {
  state.frozen_packets = since_first(state.first_packets, state.latest_packets);
  state.frozen_bytes = since_first(state.first_bytes, state.latest_bytes);
  state.host_goodput_bytes = result.host_goodput_bytes;
  state.host_value = result.host_value;
  state.duration_ms = result.duration_ms;
  state.wire_packets_sent = result.wire_packets_sent;
  state.send_dropped = result.send_dropped;
  state.done = true;
}

std::uint64_t delivered_packets(const SpeedTestState& state) {
  return state.done ? state.frozen_packets : since_first(state.first_packets, state.latest_packets);
}

std::uint64_t delivered_bytes(const SpeedTestState& state) {
  return state.done ? state.frozen_bytes : since_first(state.first_bytes, state.latest_bytes);
}

SpeedTestReport speed_test_report(const SpeedTestState& state) {
  SpeedTestReport report;
  const std::uint64_t packets = delivered_packets(state);
  report.delivered_bytes = delivered_bytes(state);
  report.delivered_packets = static_cast<std::uint32_t>(packets);

  if (state.duration_ms != 0) {
    std::uint64_t bits = 0;
    if (__builtin_mul_overflow(report.delivered_bytes, std::uint64_t{8}, &bits))
      bits = std::numeric_limits<std::uint64_t>::max();
    report.throughput_kbps = static_cast<std::uint32_t>(bits / state.duration_ms);
  }

  if (state.wire_packets_sent != 0) {
    // The delivered count keeps its full width: more deliveries than the
    // host's count (duplicates) is no loss. Comparing before subtracting
    // keeps a huge delivered count from overflowing the signed difference.
    const std::uint64_t wire = state.wire_packets_sent;
    const double missing = packets >= wire ? 0.0 : static_cast<double>(wire - packets);
    report.loss_pct = static_cast<float>(missing / static_cast<double>(wire) * 100.0);
  }

  // The sum is taken in 64 bits: a 32-bit sum could wrap to 0 (hiding every
  // drop) or below send_dropped (a share above 100 %).
  const std::uint64_t attempted = std::uint64_t{state.send_dropped} + state.wire_packets_sent;
  if (attempted != 0)
    report.drop_pct = static_cast<float>(static_cast<double>(state.send_dropped) / static_cast<double>(attempted) * 100.0);

  report.host_goodput_bytes = state.host_goodput_bytes;
  report.host_value = state.host_value;
  report.duration_ms = state.duration_ms;
  report.wire_packets_sent = state.wire_packets_sent;
  report.send_dropped = state.send_dropped;
  report.done = state.done;
  return report;
}

}  // namespace lumivar::core::client
