#pragma once
// Dmabuf pictures without a GPU: NV12 in a memfd, handed over as the
// hardware decoder hands its surfaces over (planes over one buffer, and a
// mapped frame that owns the descriptor), with a count of the releases of
// their mapped frames.

#include <atomic>
#include <cstdint>
#include <memory>

#include "client/video/decoded_frame.h"

namespace lumivar::client::stream::testing {

inline constexpr std::uint64_t kLinearModifier = 0;

struct Nv12Fill {
  std::uint8_t y = 16, u = 128, v = 128;
};

// `released` goes up by one when the picture's mapped frame is freed (and
// its memfd closed).
video::Dmabuf memfd_nv12(std::uint32_t width, std::uint32_t height, Nv12Fill fill, std::uint64_t modifier,
                         std::shared_ptr<std::atomic<int>> released);

}  // namespace lumivar::client::stream::testing
