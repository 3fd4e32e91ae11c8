#pragma once
// PipeWire's process-wide set-up, done once by the first sound or
// microphone thread that starts: the library's initialisation, and its own
// log messages routed into the program's log under the target "pipewire"
// with the filter's level for that target.

#include <string_view>

namespace lumivar::client::audio {

inline constexpr std::string_view kPipeWireLogTarget = "pipewire";

void init_pipewire_once();

}  // namespace lumivar::client::audio
