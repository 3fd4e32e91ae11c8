// Any file content: the readers never crash, and whatever they accept is
// written back in a form that reads as the same value.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "client/known_hosts.h"
#include "client/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumivar::client;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto hosts = parse_known_hosts(text)) {
    const auto written = known_hosts_json(hosts->hosts);
    if (!written || parse_known_hosts(*written) != hosts) std::abort();
  }

  const Settings settings = parse_settings(text);
  const auto written = settings_json(settings);
  if (!written || parse_settings(*written) != settings) std::abort();
  return 0;
}
