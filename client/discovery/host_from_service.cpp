/*
 * Turns a resolved service into the flat record the window uses. host_from_service reads the TXT
 * strings through utf8_txt_value, which combines the lookup of txt_value with a UTF-8 check, and
 * formats the first address with address_text. A missing or malformed id falls back to the full
 * name, while the other two TXT fields fall back to empty.
 */
#include "client/discovery/host_from_service.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <format>

#include "client/utf8.h"

namespace lumivar::client::discovery {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// A TXT value that is present and valid UTF-8, else nullopt.
std::optional<std::string> utf8_txt_value(std::span<const std::string> txt, std::string_view key) {
  const auto value = txt_value(txt, key);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return std::string(*value);
}

bool is_link_local_v6(const ServiceAddress& a) {
  // Tests the prefix fe80::/10, the first byte and the top two bits of the second: fe bf passes
  // (0xbf & 0xc0 is 0x80), fe c0 does not.
  return a.family == ServiceAddress::Family::V6 && a.bytes[0] == 0xfe && (a.bytes[1] & 0xc0) == 0x80;
}

std::string interface_name(unsigned index) {
  char name[IF_NAMESIZE] = {};
  // An interface gone since the answer arrived keeps its number as the scope,
  // which address parsers accept as well.
  if (::if_indextoname(index, name) == nullptr) return std::to_string(index);
  return name;
}

}  // namespace

std::optional<std::string_view> txt_value(std::span<const std::string> txt, std::string_view key) {
  for (const std::string& entry : txt) {
    const std::string_view text(entry);
    const auto eq = text.find('=');
    // Without '=', eq is npos and substr yields the whole entry, so a bare key is compared too and
    // can decide.
    if (!equal_ignoring_ascii_case(text.substr(0, eq), key)) continue;
    if (eq == std::string_view::npos) return std::nullopt;
    // Splits at the first '=' only: "id=a=b" gives "a=b". The view points into txt, which must
    // outlive it.
    return text.substr(eq + 1);
  }
  return std::nullopt;
}

std::string address_text(const ServiceAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  const int family = address.family == ServiceAddress::Family::V4 ? AF_INET : AF_INET6;
  ::inet_ntop(family, address.bytes.data(), text, sizeof text);
  if (is_link_local_v6(address) && address.interface_index != 0) {
    return std::format("{}%{}", text, interface_name(address.interface_index));
  }
  return text;
}

std::optional<DiscoveredHost> host_from_service(const ResolvedService& service) {
  if (service.addresses.empty()) return std::nullopt;
  const std::string& full_name = service.full_name;
  DiscoveredHost host;
  host.id = utf8_txt_value(service.txt, "id").value_or(full_name);
  // "Study PC._lumivar._udp.local." gives "Study PC"; with no dot, find returns npos and the whole
  // name is kept.
  host.name = full_name.substr(0, full_name.find('.'));
  host.addr = address_text(service.addresses.front());
  host.port = service.port;
  host.fp = utf8_txt_value(service.txt, "fp").value_or("");
  host.pair = utf8_txt_value(service.txt, "pair").value_or("");
  return host;
}

}  // namespace lumivar::client::discovery
