#pragma once
// The test host's command-line options for real video, parsed beside its
// other options:
//   --video-file PATH   replay this Annex B stream instead of encoding
//   --keyint N          pictures between periodic keyframes
//   --bitrate-kbps N    the encoder's rate
//   --corrupt-au LIST, --truncate-au LIST, --random-au LIST
//                       spoil these frames' access units (LIST: N[,N...])

#include <optional>
#include <string_view>

#include "testhost/video/video_stream.h"

namespace lumivar::testhost::video {

inline constexpr std::string_view kVideoOptionsUsage =
    "[--video-file PATH] [--keyint N] [--bitrate-kbps N] [--corrupt-au LIST] [--truncate-au LIST] [--random-au LIST]";

// Nothing when `arg` is none of these options; false when its value does not parse.
std::optional<bool> parse_video_option(std::string_view arg, std::string_view value, VideoStreamOptions& options);

// A comma-separated list of frame numbers.
std::optional<std::vector<std::uint32_t>> parse_frame_list(std::string_view text);

}  // namespace lumivar::testhost::video
