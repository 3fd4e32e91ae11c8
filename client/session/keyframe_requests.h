#pragma once
// When the session asks the host for a keyframe after losses.

#include <chrono>
#include <cstdint>
#include <optional>

namespace lumivar::client::session {

// Asks for a keyframe when the core's dropped-frame counter grows, at most
// once per 100 ms; growth during the hold-off is absorbed.
class KeyframeRequests {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kHoldOff{100};

  // Losses counted before the session's loop never ask.
  explicit KeyframeRequests(std::uint64_t dropped_now) : last_dropped_(dropped_now) {}

  bool should_request(std::uint64_t dropped, Clock::time_point now);

 private:
  std::uint64_t last_dropped_;
  std::optional<Clock::time_point> last_request_;
};

}  // namespace lumivar::client::session
