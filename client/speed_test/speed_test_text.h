#pragma once
// What the speed test shows and adopts: a recommended bit rate of 70 % of
// the measured rate, in whole tens of kbit/s, and the texts around it.

#include <cstdint>
#include <string>

#include "core/client/speed_test.h"

namespace lumivar::client::speed_test {

inline constexpr const char* kConnectingText = "Connecting\u2026";

// (throughput / 10) x 7, in integer arithmetic.
constexpr std::uint32_t recommended_kbps(std::uint32_t throughput_kbps) { return throughput_kbps / 10 * 7; }

// The status label once the host's result is in: the measured rate and
// loss, and the recommendation, on two lines.
std::string report_text(const core::client::SpeedTestReport& report);

// The toast after "Apply".
std::string bitrate_set_text(std::uint32_t kbps);

}  // namespace lumivar::client::speed_test
