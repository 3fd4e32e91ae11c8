// A resolved service as the network can make it: any address of either
// family on a known, unknown or no interface, any port, any instance label
// and any TXT record data. Checks that the strings keep their record order
// through Avahi's list, and what a DiscoveredHost promises the window.
//
// Input: flags (bit 0 IPv6, bits 1-2 interface), 16 address bytes, port (2),
// label length (1), label, then the TXT record data.

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "client/discovery/avahi_txt.h"
#include "client/discovery/host_from_service.h"
#include "client/utf8.h"

namespace {

using namespace lumivar::client;
using namespace lumivar::client::discovery;

void check(bool ok) {
  if (!ok) std::abort();
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Some TXT string holds exactly `key=value`, the key in any letter case.
bool some_string_holds(const std::vector<std::string>& txt, std::string_view key, std::string_view value) {
  for (const auto& s : txt) {
    if (s.size() != key.size() + 1 + value.size() || s[key.size()] != '=') continue;
    bool same = s.compare(key.size() + 1, std::string::npos, value) == 0;
    for (std::size_t i = 0; same && i < key.size(); ++i) same = lower(s[i]) == key[i];
    if (same) return true;
  }
  return false;
}

// The record data that the strings make, empty strings left out as Avahi leaves them out.
std::string wire_form(std::string_view data) {
  std::string out;
  while (!data.empty()) {
    const std::size_t n = static_cast<std::uint8_t>(data[0]);
    if (n + 1 > data.size()) return {};
    if (n > 0) out.append(data.substr(0, n + 1));
    data.remove_prefix(n + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kFixed = 1 + 16 + 2 + 1;
  if (size < kFixed) return 0;
  const std::uint8_t flags = data[0];
  ServiceAddress address;
  address.family = (flags & 1) != 0 ? ServiceAddress::Family::V6 : ServiceAddress::Family::V4;
  std::memcpy(address.bytes.data(), data + 1, 16);
  const unsigned interfaces[] = {0, ::if_nametoindex("lo"), 4000000, 0};
  address.interface_index = interfaces[(flags >> 1) & 3];
  const auto port = static_cast<std::uint16_t>(data[17] << 8 | data[18]);
  const std::size_t label_size = data[19];
  if (size < kFixed + label_size) return 0;
  const std::string label(reinterpret_cast<const char*>(data + kFixed), label_size);
  const std::string_view rdata(reinterpret_cast<const char*>(data + kFixed + label_size), size - kFixed - label_size);

  AvahiStringList* list = nullptr;
  if (avahi_string_list_parse(rdata.data(), rdata.size(), &list) != 0) return 0;
  const std::vector<std::string> txt = txt_strings(list);
  avahi_string_list_free(list);
  std::string again;
  for (const auto& s : txt) again += static_cast<char>(s.size()) + s;
  check(again == wire_form(rdata));

  ResolvedService service{.full_name = label + "._lumivar._udp.local.", .addresses = {address}, .port = port, .txt = txt};
  const auto host = host_from_service(service);
  check(host.has_value());

  // TXT fields are text, and what a record string said.
  check(is_valid_utf8(host->fp) && is_valid_utf8(host->pair));
  check(host->fp.empty() || some_string_holds(txt, "fp", host->fp));
  check(host->pair.empty() || some_string_holds(txt, "pair", host->pair));
  check(host->id == service.full_name || (is_valid_utf8(host->id) && some_string_holds(txt, "id", host->id)));

  // The name is the full name's first label.
  check(service.full_name.starts_with(host->name) && host->name.find('.') == std::string::npos &&
        service.full_name[host->name.size()] == '.');
  check(host->port == port);

  // The address text reads back as the same address; only link-local IPv6
  // on a known interface carries a scope.
  const auto percent = host->addr.find('%');
  const bool v6 = address.family == ServiceAddress::Family::V6;
  const bool link_local = v6 && address.bytes[0] == 0xfe && (address.bytes[1] & 0xc0) == 0x80;
  check((percent != std::string::npos) == (link_local && address.interface_index != 0));
  std::uint8_t back[16] = {};
  check(::inet_pton(v6 ? AF_INET6 : AF_INET, host->addr.substr(0, percent).c_str(), back) == 1);
  check(std::memcmp(back, address.bytes.data(), v6 ? 16 : 4) == 0);
  return 0;
}
