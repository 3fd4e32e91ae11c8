#pragma once
// How a resolved mDNS service becomes the host the window lists.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/discovery/discovered_host.h"
#include "client/discovery/resolved_service.h"

namespace lumivar::client::discovery {

// The value of the TXT property `key`: keys match regardless of ASCII letter
// case and the first string with a matching key decides. nullopt when no
// string has the key or the deciding one is a bare key without '='.
std::optional<std::string_view> txt_value(std::span<const std::string> txt, std::string_view key);

// Dotted decimal for IPv4, the compressed form for IPv6, and for a link-local
// IPv6 address seen on a known interface, '%' and that interface's name after it.
std::string address_text(const ServiceAddress& address);

// The host for a resolved service (its first address), or nullopt when the
// service came without an address.
std::optional<DiscoveredHost> host_from_service(const ResolvedService& service);

}  // namespace lumivar::client::discovery
