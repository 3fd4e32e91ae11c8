#pragma once
// FFmpeg failures as the client's errors: the operation's name, ": ", and
// FFmpeg's text for the code ("send_packet: Invalid data found when
// processing input").

#include <string>
#include <string_view>

#include "client/app_error.h"

namespace lumivar::client::video {

std::string ffmpeg_error_text(int code);
AppError ffmpeg_error(std::string_view context, int code);

}  // namespace lumivar::client::video
