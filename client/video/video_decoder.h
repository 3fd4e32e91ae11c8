#pragma once
// VideoDecoder: turns each encoded HEVC frame of a session into at most one
// picture for the window. Two kinds sit behind it: VAAPI, whose pictures
// stay on the GPU and travel as dmabuf planes, and software, whose pictures
// are converted to RGBA in memory. The kind is chosen once at session start
// from LUMIVAR_DECODER ("software": software only; "vaapi": VAAPI or
// nothing; anything else: VAAPI, falling back to software), and a VAAPI
// decoder that fails on a frame gives way to the software one for good.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "client/app_error.h"
#include "client/video/decoded_frame.h"

namespace lumivar::client::video {

// One decoder kind's work on a frame.
class FrameDecoder {
 public:
  virtual ~FrameDecoder() = default;
  // Nothing, the newest picture the frame produced, or the frame's error.
  virtual AppResult<std::optional<DecodedFrame>> decode(std::span<const std::uint8_t> frame) = 0;
};

using FrameDecoderOpener = std::function<AppResult<std::unique_ptr<FrameDecoder>>()>;

// How each kind is opened: FFmpeg's decoders, or stand-ins in tests.
struct DecoderOpeners {
  FrameDecoderOpener vaapi;
  FrameDecoderOpener software;
  static DecoderOpeners ffmpeg();
};

enum class DecoderKind { Vaapi, Software };

class VideoDecoder {
 public:
  // The choice read from LUMIVAR_DECODER. Failures read
  // "LUMIVAR_DECODER=vaapi but VAAPI failed", "no HEVC decoder" or
  // "open HEVC decoder".
  static AppResult<VideoDecoder> open();
  // `choice` is the variable's value; nullopt when it is unset.
  static AppResult<VideoDecoder> open(std::optional<std::string_view> choice,
                                      DecoderOpeners openers = DecoderOpeners::ffmpeg());

  VideoDecoder(VideoDecoder&&) noexcept = default;
  VideoDecoder& operator=(VideoDecoder&&) noexcept = default;
  ~VideoDecoder();

  // A VAAPI failure switches to software within this call; that frame then
  // yields nothing. When software cannot open either, the call returns its
  // error and the next frame tries VAAPI again.
  AppResult<std::optional<DecodedFrame>> decode(std::span<const std::uint8_t> frame);

  DecoderKind kind() const { return kind_; }

 private:
  VideoDecoder(DecoderKind kind, std::unique_ptr<FrameDecoder> active, FrameDecoderOpener open_software);

  DecoderKind kind_;
  std::unique_ptr<FrameDecoder> active_;
  FrameDecoderOpener open_software_;
};

}  // namespace lumivar::client::video
