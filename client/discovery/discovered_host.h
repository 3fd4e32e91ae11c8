#pragma once
// One resolved mDNS service, as the discovery thread hands it to the window.

#include <cstdint>
#include <string>

namespace lumivar::client::discovery {

struct DiscoveredHost {
  std::string id;    // TXT "id", else the instance's full name
  std::string name;  // the full name up to its first '.'
  std::string addr;  // IPv4 dotted, IPv6 compressed (link-local with "%ifname")
  std::uint16_t port = 0;
  std::string fp;    // TXT "fp", empty when missing or not UTF-8
  std::string pair;  // TXT "pair", same rule
  friend bool operator==(const DiscoveredHost&, const DiscoveredHost&) = default;
};

}  // namespace lumivar::client::discovery
