#include "client/video/ffmpeg_log.h"

#include <cstdarg>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "core/support/log.h"

namespace lumivar::client::video {
namespace {

// FFmpeg's debug level speaks once per NAL unit; it goes to trace so that
// a debug filter stays readable.
log::Level our_level(int level) {
  if (level <= AV_LOG_ERROR) return log::Level::Error;
  if (level <= AV_LOG_WARNING) return log::Level::Warn;
  if (level <= AV_LOG_INFO) return log::Level::Info;
  if (level <= AV_LOG_VERBOSE) return log::Level::Debug;
  return log::Level::Trace;
}

void on_ffmpeg_message(void* context, int level, const char* format, va_list args) {
  if (level < 0) return;  // AV_LOG_QUIET
  const log::Level ours = our_level(level);
  if (!log::enabled(ours, kFfmpegLogTarget)) return;
  // FFmpeg may build one line from several calls; each thread keeps its
  // unfinished line until the newline comes.
  thread_local int print_prefix = 1;
  thread_local std::string pending;
  char piece[1024];
  av_log_format_line2(context, level, format, args, piece, sizeof piece, &print_prefix);
  pending += piece;
  constexpr std::size_t kLongestLine = 4096;
  if (pending.size() < kLongestLine && (pending.empty() || pending.back() != '\n')) return;
  while (!pending.empty() && (pending.back() == '\n' || pending.back() == '\r')) pending.pop_back();
  if (!pending.empty()) log::emit(ours, kFfmpegLogTarget, pending);
  pending.clear();
}

}  // namespace

void route_ffmpeg_log() {
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(on_ffmpeg_message); });
}

}  // namespace lumivar::client::video
