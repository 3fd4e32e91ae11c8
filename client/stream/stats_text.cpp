/*
 * Formats one statistics sample, rounding each value for display: 59.6 frames per second reads 60,
 * 3.04 ms reads 3.0.
 */
#include "client/stream/stats_text.h"

#include <format>

namespace lumivar::client::stream {

std::string stats_text(const session::Stats& stats) {
  return std::format("{:.0f} fps \u00b7 {:.1f} Mbit/s \u00b7 dec {:.1f} ms \u00b7 lat {:.1f} ms", stats.fps, stats.mbps,
                     stats.decode_ms, stats.latency_ms);
}

}  // namespace lumivar::client::stream
