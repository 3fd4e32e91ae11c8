#pragma once
// Routes FFmpeg's own messages into the program's log under the target
// "ffmpeg", so that the log filter governs them like every other target.

#include <string_view>

namespace lumivar::client::video {

inline constexpr std::string_view kFfmpegLogTarget = "ffmpeg";

// Installs the route once per process; later calls do nothing.
void route_ffmpeg_log();

}  // namespace lumivar::client::video
