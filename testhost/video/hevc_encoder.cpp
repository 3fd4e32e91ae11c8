/*
 * Encodes pictures one at a time with libx265 through libavcodec. open configures the codec and
 * allocates one frame and one packet, which Impl keeps and each encode call reuses. encode copies
 * the picture's planes into that frame, sends it and collects packets until the codec wants more
 * input. Failures come back as text, with libavutil's wording for its error codes.
 */
#include "testhost/video/hevc_encoder.h"

#include <cstring>
#include <format>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

namespace lumivar::testhost::video {
namespace {

std::string av_text(std::string_view what, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return std::format("{}: {}", what, text);
}

// The libav free functions take the address of a pointer and null it; here that is the deleter's
// own copy.
struct CodecFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Goes row by row because the frame's rows may be padded to a stride wider than the picture, while
// src is packed. src must hold width * height bytes.
void copy_plane(std::uint8_t* dst, int dst_stride, const std::vector<std::uint8_t>& src, std::uint32_t width,
                std::uint32_t height) {
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(dst + std::ptrdiff_t{dst_stride} * y, src.data() + std::size_t{y} * width, width);
  }
}

}  // namespace

struct HevcEncoder::Impl {
  EncoderSettings settings;
  std::unique_ptr<AVCodecContext, CodecFree> codec;
  std::unique_ptr<AVFrame, FrameFree> frame;
  std::unique_ptr<AVPacket, PacketFree> packet;
  std::int64_t next_pts = 0;
};

std::expected<HevcEncoder, std::string> HevcEncoder::open(const EncoderSettings& s) {
  const AVCodec* x265 = avcodec_find_encoder_by_name("libx265");
  if (x265 == nullptr) return std::unexpected("no libx265 encoder in this libavcodec");
  auto impl = std::make_unique<Impl>();
  impl->settings = s;
  impl->codec.reset(avcodec_alloc_context3(x265));
  impl->frame.reset(av_frame_alloc());
  impl->packet.reset(av_packet_alloc());
  // One check covers the three allocations; the ones that succeeded are freed with impl.
  if (!impl->codec || !impl->frame || !impl->packet) return std::unexpected("out of memory");
  AVCodecContext& c = *impl->codec;
  c.width = static_cast<int>(s.width);
  c.height = static_cast<int>(s.height);
  c.pix_fmt = AV_PIX_FMT_YUV420P;
  // One tick is one picture, so next_pts can simply count: at 30 fps, pts 90 is second 3.
  c.time_base = AVRational{1, static_cast<int>(s.fps)};
  c.framerate = AVRational{static_cast<int>(s.fps), 1};
  c.gop_size = static_cast<int>(s.keyint);
  c.max_b_frames = 0;
  c.color_primaries = AVCOL_PRI_BT709;
  c.color_trc = AVCOL_TRC_BT709;
  c.colorspace = AVCOL_SPC_BT709;
  c.color_range = AVCOL_RANGE_MPEG;
  av_opt_set(c.priv_data, "preset", "ultrafast", 0);
  av_opt_set(c.priv_data, "tune", "zerolatency", 0);
  av_opt_set_int(c.priv_data, "forced-idr", 1, 0);
  // Room for about one picture at the target rate, which keeps single pictures from growing far
  // beyond it: 8000 kbit/s at 30 fps gives 266 kbit. The inner max avoids a division by zero.
  const std::uint32_t buffer_kbit = std::max<std::uint32_t>(1, s.bitrate_kbps / std::max<std::uint32_t>(1, s.fps));
  // split_access_units cuts at delimiters, so a stored stream depends on aud=1. Equal keyint and
  // min-keyint with scenecut off keep periodic keyframes evenly spaced.
  const std::string params = std::format(
      "keyint={0}:min-keyint={0}:scenecut=0:bframes=0:annexb=1:repeat-headers=1:aud=1:"
      "bitrate={1}:vbv-maxrate={1}:vbv-bufsize={2}:log-level=error",
      s.keyint, s.bitrate_kbps, buffer_kbit);
  av_opt_set(c.priv_data, "x265-params", params.c_str(), 0);
  if (const int rc = avcodec_open2(&c, x265, nullptr); rc < 0) return std::unexpected(av_text("avcodec_open2", rc));
  AVFrame& f = *impl->frame;
  f.format = AV_PIX_FMT_YUV420P;
  f.width = c.width;
  f.height = c.height;
  // Format and size must be set before this call, which derives the plane sizes from them; 0 lets
  // libavutil choose the alignment.
  if (const int rc = av_frame_get_buffer(&f, 0); rc < 0) return std::unexpected(av_text("av_frame_get_buffer", rc));
  return HevcEncoder(std::move(impl));
}

HevcEncoder::HevcEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs to delete it. A moved-from encoder has
// no Impl, so it may only be assigned to or destroyed.
HevcEncoder::HevcEncoder(HevcEncoder&&) noexcept = default;
HevcEncoder& HevcEncoder::operator=(HevcEncoder&&) noexcept = default;
HevcEncoder::~HevcEncoder() = default;

const EncoderSettings& HevcEncoder::settings() const { return impl_->settings; }

std::expected<AccessUnit, std::string> HevcEncoder::encode(const pattern::Yuv420& picture, bool idr) {
  Impl& m = *impl_;
  // copy_plane takes its sizes from the picture, so a larger one would run past the frame's
  // buffer.
  if (picture.width != m.settings.width || picture.height != m.settings.height) {
    return std::unexpected("picture size differs from the encoder's");
  }
  AVFrame& f = *m.frame;
  // The encoder may still hold the previous picture's buffer.
  if (const int rc = av_frame_make_writable(&f); rc < 0) return std::unexpected(av_text("av_frame_make_writable", rc));
  copy_plane(f.data[0], f.linesize[0], picture.y, picture.width, picture.height);
  copy_plane(f.data[1], f.linesize[1], picture.u, picture.chroma_width, picture.chroma_height);
  copy_plane(f.data[2], f.linesize[2], picture.v, picture.chroma_width, picture.chroma_height);
  f.pts = m.next_pts++;
  // Set on each call because the frame is reused; NONE leaves the choice to the encoder.
  f.pict_type = idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  if (const int rc = avcodec_send_frame(m.codec.get(), &f); rc < 0) return std::unexpected(av_text("send_frame", rc));
  AccessUnit au;
  for (;;) {
    const int rc = avcodec_receive_packet(m.codec.get(), m.packet.get());
    // EAGAIN means that the codec has given out what it has and waits for the next picture.
    if (rc == AVERROR(EAGAIN)) break;
    if (rc < 0) return std::unexpected(av_text("receive_packet", rc));
    // The bytes are copied before av_packet_unref lets go of them.
    au.data.insert(au.data.end(), m.packet->data, m.packet->data + m.packet->size);
    au.keyframe = au.keyframe || (m.packet->flags & AV_PKT_FLAG_KEY) != 0;
    av_packet_unref(m.packet.get());
  }
  // Callers count on one access unit per picture, so no output is an error and not an empty unit.
  if (au.data.empty()) return std::unexpected("the encoder held the picture back");
  return au;
}

}  // namespace lumivar::testhost::video
