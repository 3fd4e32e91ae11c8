/*
 * Decodes HEVC on the GPU through VAAPI and hands pictures on as dmabuf planes. open_vaapi_decoder
 * builds the device, then a codec context that select_vaapi_format holds to VAAPI surfaces. For
 * each frame, decode sends one packet and drains the codec; map_surface picks the fourcc and maps
 * the surface, and dmabuf_picture reads the plane layout through walk_drm_planes and moves the
 * mapped frame into the picture, so the descriptors stay open as long as it lives. The decoder
 * reuses one frame and one packet, so both are unreferenced after use.
 */
#include "client/video/vaapi_decoder.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <format>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include "client/video/ffmpeg_error.h"
#include "client/video/mapped_frame.h"
#include "core/support/log.h"

namespace lumivar::client::video {
namespace {

constexpr std::string_view kLog = "lumivar_client::video";
constexpr int kDescriptorSlots = AV_DRM_MAX_PLANES;  // layers, planes per layer, objects

std::atomic<bool> layout_logged{false};

class VaapiDecoder final : public FrameDecoder {
 public:
  VaapiDecoder(BufferRefPtr device, CodecContextPtr codec, FramePtr frame, PacketPtr packet)
      : device_(std::move(device)), codec_(std::move(codec)), frame_(std::move(frame)), packet_(std::move(packet)) {}

  AppResult<std::optional<DecodedFrame>> decode(std::span<const std::uint8_t> bytes) override {
    if (const int rc = av_new_packet(packet_.get(), static_cast<int>(bytes.size())); rc < 0) {
      return std::unexpected(ffmpeg_error("av_new_packet", rc));
    }
    if (!bytes.empty()) std::memcpy(packet_->data, bytes.data(), bytes.size());
    const int sent = avcodec_send_packet(codec_.get(), packet_.get());
    // The codec holds its own reference by now; unreferencing before the check empties the packet
    // for the next call on failure too.
    av_packet_unref(packet_.get());
    if (sent < 0) return std::unexpected(ffmpeg_error("send_packet", sent));

    std::optional<DecodedFrame> kept;
    for (;;) {
      const int rc = avcodec_receive_frame(codec_.get(), frame_.get());
      // The codec wants the next packet: this is the normal end, with or without a picture. Any
      // other negative code, end of stream included, is returned as an error.
      if (rc == AVERROR(EAGAIN)) return kept;
      if (rc < 0) return std::unexpected(ffmpeg_error("receive_frame", rc));
      auto picture = map_surface(*frame_);
      // A successful mapping holds its own reference to the surface, so the decoded frame can be
      // dropped before the result is checked.
      av_frame_unref(frame_.get());
      if (!picture) return std::unexpected(std::move(picture.error()));
      kept = std::move(*picture);  // an older picture of this packet goes now
    }
  }

 private:
  static AppResult<Dmabuf> map_surface(const AVFrame& decoded) {
    if (decoded.format != AV_PIX_FMT_VAAPI) return std::unexpected(AppError("decoder returned a software frame (no VAAPI surface)"));
    if (decoded.hw_frames_ctx == nullptr) return std::unexpected(AppError("VAAPI frame without a hardware frames context"));
    // The frame's own format says only VAAPI; how the pixels lie in the surface is the sw_format
    // of its frames context.
    const auto* surfaces = reinterpret_cast<const AVHWFramesContext*>(decoded.hw_frames_ctx->data);
    auto fourcc = vaapi_fourcc(surfaces->sw_format);
    if (!fourcc) return std::unexpected(std::move(fourcc.error()));
    FramePtr mapped(av_frame_alloc());
    if (!mapped) return std::unexpected(ffmpeg_error("av_hwframe_map", AVERROR(ENOMEM)));
    mapped->format = AV_PIX_FMT_DRM_PRIME;
    if (const int rc = av_hwframe_map(mapped.get(), &decoded, AV_HWFRAME_MAP_READ); rc < 0) {
      return std::unexpected(ffmpeg_error("av_hwframe_map", rc));
    }
    return dmabuf_picture(std::move(mapped), static_cast<std::uint32_t>(decoded.width),
                          static_cast<std::uint32_t>(decoded.height), *fourcc, surfaces->sw_format);
  }

  // Freed in reverse: packet, frame, codec context, device reference.
  BufferRefPtr device_;
  CodecContextPtr codec_;
  FramePtr frame_;
  PacketPtr packet_;
};

}  // namespace

// Walks the list up to its AV_PIX_FMT_NONE end mark. Software formats in it are passed over, so a
// stream that VAAPI cannot take fails in decode instead of arriving as frames in memory.
AVPixelFormat select_vaapi_format(AVCodecContext*, const AVPixelFormat* offered) {
  for (const AVPixelFormat* f = offered; *f != AV_PIX_FMT_NONE; ++f) {
    if (*f == AV_PIX_FMT_VAAPI) return AV_PIX_FMT_VAAPI;
  }
  return AV_PIX_FMT_NONE;
}

std::string pixel_format_name(AVPixelFormat format) {
  const char* name = av_get_pix_fmt_name(format);
  std::string text = "AV_PIX_FMT_";
  // A format without a name becomes AV_PIX_FMT_NONE, and p010le becomes AV_PIX_FMT_P010LE. The
  // cast keeps toupper's argument in its allowed range.
  for (const char* c = name != nullptr ? name : "none"; *c != '\0'; ++c) {
    text.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*c))));
  }
  return text;
}

AppResult<std::uint32_t> vaapi_fourcc(AVPixelFormat sw_format) {
  switch (sw_format) {
    case AV_PIX_FMT_NV12: return kFourccNv12;
    case AV_PIX_FMT_P010LE: return kFourccP010;
    default: return std::unexpected(AppError("unsupported VAAPI output format " + pixel_format_name(sw_format)));
  }
}

// Flattens layers and planes into one list: one layer of two planes and two layers of one plane
// each both give two entries. dmabuf_picture has checked that there is an object before it calls
// this; the first object's modifier then stands for the whole picture.
AppResult<PlaneWalk> walk_drm_planes(const AVDRMFrameDescriptor& descriptor) {
  const int objects = std::min(descriptor.nb_objects, kDescriptorSlots);
  const int layers = std::min(descriptor.nb_layers, kDescriptorSlots);
  PlaneWalk walk;
  walk.modifier = descriptor.objects[0].format_modifier;
  for (int l = 0; l < layers; ++l) {
    const AVDRMLayerDescriptor& layer = descriptor.layers[l];
    const int planes = std::min(layer.nb_planes, kDescriptorSlots);
    for (int p = 0; p < planes; ++p) {
      const AVDRMPlaneDescriptor& plane = layer.planes[p];
      // FFmpeg never names an object outside the descriptor; reading one
      // would hand the window a file descriptor that nothing owns.
      if (plane.object_index < 0 || plane.object_index >= objects) {
        // With two objects, indexes 0 and 1 pass and 2 ends the walk, so no partial list gets out.
        return std::unexpected(AppError("DRM descriptor plane names a missing object"));
      }
      walk.planes.push_back(DmabufPlane{
          .fd = descriptor.objects[plane.object_index].fd,
          .offset = static_cast<std::uint32_t>(plane.offset),
          .stride = static_cast<std::uint32_t>(plane.pitch),
      });
    }
  }
  return walk;
}

std::string describe_drm_layers(const AVDRMFrameDescriptor& descriptor) {
  std::string text = "[";
  // A negative count becomes 0 and gives "[]".
  const int layers = std::clamp(descriptor.nb_layers, 0, kDescriptorSlots);
  for (int l = 0; l < layers; ++l) {
    if (l > 0) text += ", ";
    text += std::format("({}, {})", descriptor.layers[l].format, descriptor.layers[l].nb_planes);
  }
  return text + "]";
}

AppResult<Dmabuf> dmabuf_picture(FramePtr mapped, std::uint32_t width, std::uint32_t height, std::uint32_t fourcc,
                                 AVPixelFormat sw_format) {
  // Points into memory that the mapped frame keeps alive, so the frame must stay owned while the
  // descriptor is read. An error return frees the frame and with it the descriptors.
  const auto* descriptor = reinterpret_cast<const AVDRMFrameDescriptor*>(mapped->data[0]);
  if (descriptor == nullptr || descriptor->nb_layers <= 0 || descriptor->nb_objects <= 0) {
    return std::unexpected(AppError("DRM descriptor without layers/objects"));
  }
  auto walk = walk_drm_planes(*descriptor);
  if (!walk) return std::unexpected(std::move(walk.error()));
  // exchange returns the old value, so one caller logs even if two threads arrive together. A
  // refused descriptor has returned above and leaves the flag unset.
  if (!layout_logged.exchange(true)) {
    log::info(kLog, "VAAPI dmabuf descriptor layout (first frame)", log::field("sw_format", pixel_format_name(sw_format)),
              log::field("chosen_fourcc", std::format("{:#010x}", fourcc)),
              log::field("nb_objects", descriptor->nb_objects), log::field("nb_layers", descriptor->nb_layers),
              log::field("layers", describe_drm_layers(*descriptor)),
              log::field("modifier", std::format("{:#018x}", walk->modifier)));
  }
  return Dmabuf{
      .mapped = make_mapped_frame(std::move(mapped)),
      .planes = std::move(walk->planes),
      .modifier = walk->modifier,
      .width = width,
      .height = height,
      .fourcc = fourcc,
  };
}

AppResult<std::unique_ptr<FrameDecoder>> open_vaapi_decoder() {
  AVBufferRef* raw_device = nullptr;
  if (const int rc = av_hwdevice_ctx_create(&raw_device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0); rc < 0) {
    return std::unexpected(AppError(std::format("no VAAPI device ({})", ffmpeg_error_text(rc))));
  }
  // Owned from here on, so the early returns below release the device.
  BufferRefPtr device(raw_device);
  const AVCodec* hevc = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  if (hevc == nullptr) return std::unexpected(AppError("no HEVC decoder"));
  CodecContextPtr codec(avcodec_alloc_context3(hevc));
  if (!codec) return std::unexpected(ffmpeg_error("avcodec_alloc_context3", AVERROR(ENOMEM)));
  // A second reference, which the codec context releases when it is freed; the first one goes to
  // the decoder.
  codec->hw_device_ctx = av_buffer_ref(device.get());
  codec->get_format = select_vaapi_format;
  codec->flags |= AV_CODEC_FLAG_LOW_DELAY;
  codec->thread_count = 1;
  if (const int rc = avcodec_open2(codec.get(), hevc, nullptr); rc < 0) {
    return std::unexpected(ffmpeg_error("avcodec_open2", rc));
  }
  FramePtr frame(av_frame_alloc());
  PacketPtr packet(av_packet_alloc());
  if (!frame || !packet) return std::unexpected(ffmpeg_error("av_frame_alloc", AVERROR(ENOMEM)));
  // Only the device and codec are open at this point; a stream that VAAPI cannot decode shows
  // itself later, in decode.
  log::info(kLog, "VAAPI hardware decode active (zero-copy dmabuf)");
  return std::unique_ptr<FrameDecoder>(
      std::make_unique<VaapiDecoder>(std::move(device), std::move(codec), std::move(frame), std::move(packet)));
}

}  // namespace lumivar::client::video
