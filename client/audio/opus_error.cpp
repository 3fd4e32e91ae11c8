#include "client/audio/opus_error.h"

#include <opus.h>

namespace lumivar::client::audio {

std::string opus_error_text(std::string_view function, int code) {
  // libopus names -1 to -7; anything else reads as its "unknown error".
  const int known = (code <= OPUS_BAD_ARG && code >= OPUS_ALLOC_FAIL) ? code : OPUS_ALLOC_FAIL - 1;
  std::string text(function);
  text += ": ";
  text += opus_strerror(known);
  return text;
}

}  // namespace lumivar::client::audio
