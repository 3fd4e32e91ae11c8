#pragma once
// The software HEVC decoder: FFmpeg's decoder on slice threads only (no
// frame-threading delay), and a cached scaler that converts each picture
// from BT.709 limited range to full-range RGBA.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "client/video/ffmpeg_handles.h"
#include "client/video/video_decoder.h"

namespace lumivar::client::video {

class SoftwareDecoder final : public FrameDecoder {
 public:
  // Failures read "no HEVC decoder" or "open HEVC decoder" (FFmpeg's error
  // as its cause). `max_pixels`, when not 0, is the largest picture FFmpeg
  // accepts; the session leaves FFmpeg's own bound, the fuzzer sets one so
  // that a mutated size cannot take all memory.
  static AppResult<std::unique_ptr<SoftwareDecoder>> open(std::int64_t max_pixels = 0);

  AppResult<std::optional<DecodedFrame>> decode(std::span<const std::uint8_t> frame) override;

  // Scalers made so far: one per change of source format or size.
  std::size_t scalers_created() const { return scalers_created_; }

 private:
  explicit SoftwareDecoder(CodecContextPtr codec) : codec_(std::move(codec)) {}
  AppResult<Rgba> convert(const AVFrame& frame);

  // Declared first so that it is freed after the codec context.
  ScalerPtr scaler_;
  CodecContextPtr codec_;
  AVPixelFormat scaler_format_ = AV_PIX_FMT_NONE;
  int scaler_width_ = 0;
  int scaler_height_ = 0;
  std::size_t scalers_created_ = 0;
};

AppResult<std::unique_ptr<FrameDecoder>> open_software_decoder();

// Bytes per RGBA row: width * 4 rounded up to 64, the alignment FFmpeg
// gives its own frames.
std::uint32_t rgba_stride(std::uint32_t width);

}  // namespace lumivar::client::video
