/*
 * Copies session statistics into plain counters and runs the pump template on a real data session.
 */
#include "core/client/frame_pump.h"

namespace lumivar::core::client {

// The counters are loaded one by one, not as a joint snapshot.
PumpCounters read_counters(const session::SessionStats& stats) {
  return PumpCounters{
      .datagrams_received = stats.datagrams_received.load(),
      .bytes_received = stats.bytes_received.load(),
      .shards_recovered = stats.shards_recovered.load(),
      .frames_dropped = stats.frames_dropped.load(),
  };
}

void frame_pump(session::DataSession session, FramePumpLinks links) {
  run_frame_pump(session, links);
}

}  // namespace lumivar::core::client
