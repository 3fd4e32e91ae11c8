/*
 * Decodes HEVC on the CPU and hands pictures on as RGBA in memory of their own. decode copies the
 * input into a packet, sends it to the codec and receives until nothing more comes, passing each
 * received frame through convert and keeping the last. convert reuses one scaler until the source
 * format or size changes. open comes first, since it builds the decoder around a codec context
 * that is already opened.
 */
#include "client/video/software_decoder.h"

#include <cstring>

#include "client/video/ffmpeg_error.h"

namespace lumivar::client::video {

// Rounds up by adding 63 and dividing in whole numbers: width 1366 needs 5464 bytes, 5527 / 64
// gives 86, and the stride is 5504. Width 16 needs exactly 64 and stays there.
std::uint32_t rgba_stride(std::uint32_t width) {
  constexpr std::uint32_t kAlign = 64;
  return (width * 4 + kAlign - 1) / kAlign * kAlign;
}

AppResult<std::unique_ptr<SoftwareDecoder>> SoftwareDecoder::open(std::int64_t max_pixels) {
  const AVCodec* hevc = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  if (hevc == nullptr) return std::unexpected(AppError("no HEVC decoder"));
  CodecContextPtr codec(avcodec_alloc_context3(hevc));
  if (!codec) return std::unexpected(AppError("open HEVC decoder", ffmpeg_error("avcodec_alloc_context3", AVERROR(ENOMEM))));
  codec->flags |= AV_CODEC_FLAG_LOW_DELAY;
  codec->thread_count = 0;  // FFmpeg chooses
  codec->thread_type = FF_THREAD_SLICE;
  if (max_pixels > 0) codec->max_pixels = max_pixels;
  if (const int rc = avcodec_open2(codec.get(), hevc, nullptr); rc < 0) {
    return std::unexpected(AppError("open HEVC decoder", ffmpeg_error("avcodec_open2", rc)));
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<SoftwareDecoder>(new SoftwareDecoder(std::move(codec)));
}

AppResult<std::unique_ptr<FrameDecoder>> open_software_decoder() {
  auto decoder = SoftwareDecoder::open();
  if (!decoder) return std::unexpected(std::move(decoder.error()));
  return std::unique_ptr<FrameDecoder>(std::move(*decoder));
}

AppResult<std::optional<DecodedFrame>> SoftwareDecoder::decode(std::span<const std::uint8_t> bytes) {
  PacketPtr packet(av_packet_alloc());
  FramePtr frame(av_frame_alloc());
  if (!packet || !frame) return std::unexpected(ffmpeg_error("av_new_packet", AVERROR(ENOMEM)));
  // The packet gets a buffer of its own with FFmpeg's zeroed padding behind the data, which
  // bitstream readers may run into; the caller's span promises no such room.
  if (const int rc = av_new_packet(packet.get(), static_cast<int>(bytes.size())); rc < 0) {
    return std::unexpected(ffmpeg_error("av_new_packet", rc));
  }
  if (!bytes.empty()) std::memcpy(packet->data, bytes.data(), bytes.size());
  if (const int rc = avcodec_send_packet(codec_.get(), packet.get()); rc < 0) {
    return std::unexpected(ffmpeg_error("send_packet", rc));
  }
  // Whatever ends the receiving (try again, end of data, an error) ends
  // this packet's pictures; the next packet starts afresh.
  std::optional<DecodedFrame> kept;
  while (avcodec_receive_frame(codec_.get(), frame.get()) >= 0) {
    auto picture = convert(*frame);
    // convert has written the pixels into the picture's own memory, so the frame can be emptied
    // for the next receive before the result is checked.
    av_frame_unref(frame.get());
    if (!picture) return std::unexpected(std::move(picture.error()));
    kept = std::move(*picture);  // an older picture of this packet goes now
  }
  return kept;
}

AppResult<Rgba> SoftwareDecoder::convert(const AVFrame& frame) {
  const auto format = static_cast<AVPixelFormat>(frame.format);
  if (!scaler_ || scaler_format_ != format || scaler_width_ != frame.width || scaler_height_ != frame.height) {
    ScalerPtr scaler(sws_getContext(frame.width, frame.height, format, frame.width, frame.height, AV_PIX_FMT_RGBA,
                                    SWS_POINT, nullptr, nullptr, nullptr));
    if (!scaler) return std::unexpected(AppError("swscale context"));
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // Limited-range luma 16 becomes 0 and 235 becomes 255; without this call swscale would use its
    // default coefficients, not those of BT.709.
    sws_setColorspaceDetails(scaler.get(), bt709, /*srcRange=*/0, bt709, /*dstRange=*/1, /*brightness=*/0,
                             /*contrast=*/1 << 16, /*saturation=*/1 << 16);
    // The cache is replaced only once the new scaler exists, so a failed creation leaves the old
    // scaler and its key matching.
    scaler_ = std::move(scaler);
    scaler_format_ = format;
    scaler_width_ = frame.width;
    scaler_height_ = frame.height;
    ++scalers_created_;
  }
  Rgba picture;
  picture.width = static_cast<std::uint32_t>(frame.width);
  picture.height = static_cast<std::uint32_t>(frame.height);
  picture.stride = rgba_stride(picture.width);
  // Converted straight into the picture's own bytes: no second copy.
  picture.data = PictureBytes(std::size_t{picture.stride} * picture.height);
  std::uint8_t* const planes[4] = {picture.data.data(), nullptr, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(picture.stride), 0, 0, 0};
  const int rc = sws_scale(scaler_.get(), frame.data, frame.linesize, 0, frame.height, planes, strides);
  if (rc < 0) return std::unexpected(ffmpeg_error("sws", rc));
  // The conversion leaves the padding at the end of each row alone.
  if (const std::size_t row = std::size_t{picture.width} * 4; row < picture.stride) {
    // The bytes started out unwritten, so the padding is cleared here: at width 1366 that is 5504
    // - 5464 = 40 bytes per row.
    for (std::uint32_t y = 0; y < picture.height; ++y) {
      std::memset(picture.data.data() + std::size_t{y} * picture.stride + row, 0, picture.stride - row);
    }
  }
  return picture;
}

}  // namespace lumivar::client::video
