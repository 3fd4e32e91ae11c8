/*
 * Turns FFmpeg return codes into text through a fixed-size stack buffer, then puts the failed
 * operation's name in front to make an AppError.
 */
#include "client/video/ffmpeg_error.h"

#include <format>

extern "C" {
#include <libavutil/error.h>
}

namespace lumivar::client::video {

std::string ffmpeg_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

AppError ffmpeg_error(std::string_view context, int code) {
  return AppError(std::format("{}: {}", context, ffmpeg_error_text(code)));
}

}  // namespace lumivar::client::video
