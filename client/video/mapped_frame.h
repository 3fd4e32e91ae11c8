#pragma once
// What a MappedFrame owns, for the files of client/video that make one.

#include "client/video/decoded_frame.h"
#include "client/video/ffmpeg_handles.h"

namespace lumivar::client::video {

struct MappedFrame::Frame {
  FramePtr frame;  // of pixel format AV_PIX_FMT_DRM_PRIME
};

inline MappedFrame make_mapped_frame(FramePtr frame) {
  return MappedFrame(std::make_unique<MappedFrame::Frame>(MappedFrame::Frame{std::move(frame)}));
}

}  // namespace lumivar::client::video
