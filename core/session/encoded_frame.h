#pragma once
// A complete encoded picture out of the data plane.

#include <cstdint>

#include "core/session/frame_bytes.h"

namespace lumivar::core::session {

struct EncodedFrame {
  FrameBytes data;
  std::uint64_t capture_time_ns = 0;  // host clock
  std::uint32_t frame_index = 0;
  std::uint32_t flags = 0;  // set by the host

  friend bool operator==(const EncodedFrame&, const EncodedFrame&) = default;
};

}  // namespace lumivar::core::session
