#pragma once
// The text of a libopus failure: the function's name, ": ", and libopus's
// own text for the code ("opus_decode_float: corrupted stream").

#include <string>
#include <string_view>

namespace lumivar::client::audio {

std::string opus_error_text(std::string_view function, int code);

}  // namespace lumivar::client::audio
