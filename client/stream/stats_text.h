#pragma once
// The stream page's statistics line.

#include <string>

#include "client/session/session_msg.h"

namespace lumivar::client::stream {

// "60 fps · 25.0 Mbit/s · dec 3.0 ms · lat 12.0 ms": frames per second
// without decimals, the rest with one.
std::string stats_text(const session::Stats& stats);

}  // namespace lumivar::client::stream
