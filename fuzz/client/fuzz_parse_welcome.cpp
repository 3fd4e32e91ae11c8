// Any bytes as a Welcome: parsing never reads past the message, and what it
// returns obeys the mapping rules of the optional tail.
#include <cstdlib>

#include "core/client/welcome.h"
#include "fuzz/fuzz_require.h"

using lumivar::fuzz::require;

using namespace lumivar::core::client;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly `size` bytes lets the sanitizer see any overread.
  const Bytes message(data, data + size);
  const auto welcome = parse_welcome(message);
  const bool well_formed = size >= kWelcomeMinBytes && data[0] == 'L' && data[1] == 'M' && data[2] == 'V' && data[3] == '1';
  require(welcome.has_value() == well_formed);
  if (!welcome) {
    require(welcome.error().text() == "bad Welcome");
    return 0;
  }
  const HostStreamInfo& info = welcome->host_info;
  require(info.compositor <= 4 && info.gamepad <= 4);
  require(info.chroma == 1 || info.chroma == 3);
  require(info.audio_channels == 2 || info.audio_channels == 6 || info.audio_channels == 8);
  require(welcome->fec_is_gf16() == (data[22] == 1));
  require(welcome->data_port == (data[8] | data[9] << 8));
  if (size < 66) require(info.audio_channels == 2);
  return 0;
}
