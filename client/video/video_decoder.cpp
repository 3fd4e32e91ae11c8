/*
 * Chooses a decoder at session start and replaces a VAAPI one that fails. open asks the openers in
 * the order the choice allows and keeps the software opener in the VideoDecoder, whichever kind
 * won. decode passes frames to the active decoder; a VAAPI error makes it call the kept opener,
 * and after the switch errors go straight to the caller.
 */
#include "client/video/video_decoder.h"

#include <cstdlib>
#include <utility>

extern "C" {
#include <libavdevice/avdevice.h>
}

#include "client/video/ffmpeg_log.h"
#include "client/video/software_decoder.h"
#include "client/video/vaapi_decoder.h"
#include "core/support/log.h"

namespace lumivar::client::video {
namespace {

constexpr std::string_view kLog = "lumivar_client::video";

}  // namespace

DecoderOpeners DecoderOpeners::ffmpeg() {
  return {.vaapi = open_vaapi_decoder, .software = open_software_decoder};
}

AppResult<VideoDecoder> VideoDecoder::open() {
  const char* value = std::getenv("LUMIVAR_DECODER");
  return open(value == nullptr ? std::nullopt : std::optional<std::string_view>(value));
}

AppResult<VideoDecoder> VideoDecoder::open(std::optional<std::string_view> choice, DecoderOpeners openers) {
  // Comes before the openers run, so FFmpeg's messages about a failed device or codec already
  // reach the log.
  route_ffmpeg_log();
  avdevice_register_all();
  // An unset choice equals neither string, so it takes the same path as an unknown value: VAAPI,
  // then software.
  if (choice == "software") {
    auto software = openers.software();
    if (!software) return std::unexpected(std::move(software.error()));
    return VideoDecoder(DecoderKind::Software, std::move(*software), std::move(openers.software));
  }
  auto vaapi = openers.vaapi();
  if (vaapi) return VideoDecoder(DecoderKind::Vaapi, std::move(*vaapi), std::move(openers.software));
  if (choice == "vaapi") {
    return std::unexpected(AppError("LUMIVAR_DECODER=vaapi but VAAPI failed", std::move(vaapi.error())));
  }
  log::info(kLog, "VAAPI unavailable — software decode", log::field("reason", vaapi.error().message()));
  auto software = openers.software();
  if (!software) return std::unexpected(std::move(software.error()));
  return VideoDecoder(DecoderKind::Software, std::move(*software), std::move(openers.software));
}

VideoDecoder::VideoDecoder(DecoderKind kind, std::unique_ptr<FrameDecoder> active, FrameDecoderOpener open_software)
    : kind_(kind), active_(std::move(active)), open_software_(std::move(open_software)) {}

VideoDecoder::~VideoDecoder() = default;

AppResult<std::optional<DecodedFrame>> VideoDecoder::decode(std::span<const std::uint8_t> frame) {
  auto result = active_->decode(frame);
  // A software error is returned as it is and the decoder stays, so the next frame is tried on it.
  if (result || kind_ == DecoderKind::Software) return result;
  log::warn(kLog, "VAAPI decode failed — falling back to software", log::field("error", result.error().message()));
  auto software = open_software_();
  if (!software) return std::unexpected(std::move(software.error()));
  // The frame that failed is not decoded again, and no keyframe is asked
  // for: the stream's next keyframe heals the picture.
  active_ = std::move(*software);
  // Changed together with active_, and only after software has opened; on the error return above
  // both still stand for VAAPI.
  kind_ = DecoderKind::Software;
  return std::optional<DecodedFrame>{};
}

}  // namespace lumivar::client::video
