#pragma once
// The VAAPI HEVC decoder: pictures stay in GPU surfaces, which are mapped
// to DRM PRIME frames and handed over as dmabuf planes without copying a
// pixel. The pieces below the decoder are separate so that they can be
// exercised without a GPU.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/hwcontext_drm.h>
#include <libavutil/pixfmt.h>
}

#include "client/video/ffmpeg_handles.h"
#include "client/video/video_decoder.h"

namespace lumivar::client::video {

// The codec context's pixel-format negotiation: VAAPI if offered, else none.
AVPixelFormat select_vaapi_format(AVCodecContext* codec, const AVPixelFormat* offered);

// The enum's own spelling of a pixel format: "AV_PIX_FMT_NV12".
std::string pixel_format_name(AVPixelFormat format);

// The DRM fourcc for a surface's software format: NV12 or P010, else
// "unsupported VAAPI output format AV_PIX_FMT_...".
AppResult<std::uint32_t> vaapi_fourcc(AVPixelFormat sw_format);

struct PlaneWalk {
  std::vector<DmabufPlane> planes;
  std::uint64_t modifier = 0;
};

// Every plane of every layer, bounded by the descriptor's fixed arrays; a
// plane naming an object the descriptor does not hold is refused.
AppResult<PlaneWalk> walk_drm_planes(const AVDRMFrameDescriptor& descriptor);

// Each layer's DRM format and plane count: "[(842094158, 2)]".
std::string describe_drm_layers(const AVDRMFrameDescriptor& descriptor);

// The picture of a mapped DRM PRIME frame, whose first data pointer is its
// descriptor. The first one in the process also logs the descriptor's layout.
AppResult<Dmabuf> dmabuf_picture(FramePtr mapped, std::uint32_t width, std::uint32_t height, std::uint32_t fourcc,
                                 AVPixelFormat sw_format);

AppResult<std::unique_ptr<FrameDecoder>> open_vaapi_decoder();

}  // namespace lumivar::client::video
