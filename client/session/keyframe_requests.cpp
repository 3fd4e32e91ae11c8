/*
 * Compares a running loss counter with its last value, storing it before the hold-off check so
 * suppressed growth is absorbed.
 */
#include "client/session/keyframe_requests.h"

namespace lumivar::client::session {

bool KeyframeRequests::should_request(std::uint64_t dropped, Clock::time_point now) {
  if (dropped <= last_dropped_) return false;
  last_dropped_ = dropped;
  if (last_request_ && now - *last_request_ < kHoldOff) return false;
  last_request_ = now;
  return true;
}

}  // namespace lumivar::client::session
