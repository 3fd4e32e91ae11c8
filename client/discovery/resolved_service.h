#pragma once
// What the mDNS browser reports, in plain types: the events of one browse and
// the data of a resolved service instance.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace lumivar::client::discovery {

struct ServiceAddress {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  std::array<std::uint8_t, 16> bytes{};  // network order; IPv4 uses the first four
  unsigned interface_index = 0;          // where the service was seen; 0 when unknown
  friend bool operator==(const ServiceAddress&, const ServiceAddress&) = default;
};

struct ResolvedService {
  // The instance label, then the service type: "Study PC._lumivar._udp.local.".
  // Avahi takes only names that are valid UTF-8, so this is text.
  std::string full_name;
  std::vector<ServiceAddress> addresses;  // in no defined order
  std::uint16_t port = 0;
  std::vector<std::string> txt;           // the TXT strings in record order: "key=value" or a bare "key"
};

enum class BrowseEventKind : std::uint8_t {
  ServiceFound,     // an instance appeared (not yet resolved); `service.full_name` only
  ServiceResolved,  // resolved, or resolved again after its records changed or it reappeared
  ServiceRemoved,   // an instance went away; `service.full_name` only
  StreamClosed,     // browsing ended; nothing follows
};

struct BrowseEvent {
  BrowseEventKind kind = BrowseEventKind::ServiceFound;
  ResolvedService service;
};

}  // namespace lumivar::client::discovery
