/*
 * Pins how a resolved mDNS service becomes a DiscoveredHost. txt_strings turns Avahi's list into
 * plain strings in record order, and host_from_service reads id, fp and pair from them, takes the
 * name from the full service name and the address from the first entry, which address_text
 * formats. Record order matters throughout, because the first of repeated keys decides.
 */
#include <arpa/inet.h>
#include <net/if.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/discovery/avahi_txt.h"
#include "client/discovery/host_from_service.h"

namespace lumivar::client::discovery {
namespace {

// Also the expected id in the rows where the TXT strings give no usable one.
const std::string kFullName = "Study PC._lumivar._udp.local.";
const std::string kFingerprint = "3f0a9c1d2e4b5a6978c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2";

// inet_pton writes the bytes in network order, so text has to be a valid IPv4 literal.
ServiceAddress v4(const char* text) {
  ServiceAddress a;
  a.family = ServiceAddress::Family::V4;
  ::inet_pton(AF_INET, text, a.bytes.data());
  return a;
}

// An interface index of 0 stands for no known interface, and then no scope is printed.
ServiceAddress v6(const char* text, unsigned interface_index = 0) {
  ServiceAddress a;
  a.family = ServiceAddress::Family::V6;
  ::inet_pton(AF_INET6, text, a.bytes.data());
  a.interface_index = interface_index;
  return a;
}

// Holds one address by default, because a service without any gives no host at all.
ResolvedService service(std::vector<std::string> txt, std::string full_name = kFullName) {
  return {.full_name = std::move(full_name), .addresses = {v4("192.168.1.20")}, .port = 9777, .txt = std::move(txt)};
}

// Keys match in either case and end at the first '=', so "id==x" has the value "=x". The first
// occurrence of a key settles it even when it has no '=' or is not valid UTF-8. The id then falls
// back to the full name, fp and pair to empty text. "id=" does have a value, the empty one, so
// there is no fallback.
TEST(HostFromService, TxtPropertiesFollowTheirRules) {
  const struct {
    const char* what;
    std::vector<std::string> txt;
    std::string id, fp, pair;
  } cases[] = {
      {"all three", {"id=abc", "fp=" + kFingerprint, "pair=optional"}, "abc", kFingerprint, "optional"},
      {"none", {}, kFullName, "", ""},
      {"keys in capitals", {"ID=abc", "FP=" + kFingerprint, "PAIR=optional"}, "abc", kFingerprint, "optional"},
      {"keys in mixed case", {"iD=abc", "Fp=f", "pAiR=required"}, "abc", "f", "required"},
      {"empty values", {"id=", "fp=", "pair="}, "", "", ""},
      {"bare keys have no value", {"id", "fp", "pair"}, kFullName, "", ""},
      {"the first of repeated keys counts", {"ID=first", "id=second", "fp=a", "FP=b"}, "first", "a", ""},
      {"a bare first occurrence still decides", {"id", "id=later", "pair", "pair=optional"}, kFullName, "", ""},
      {"values that are not UTF-8", {"id=\xff\xfe", "fp=\xc3", "pair=opt\xed\xa0\x80"}, kFullName, "", ""},
      {"a bad first occurrence still decides", {"id=\x80", "id=abc"}, kFullName, "", ""},
      {"UTF-8 beyond ASCII", {"id=caf\xc3\xa9", "pair=\xe2\x9c\x93"}, "caf\xc3\xa9", "", "\xe2\x9c\x93"},
      {"'=' inside a value", {"fp=a=b", "id==x"}, "=x", "a=b", ""},
      {"keys that only look alike", {" id=x", "idx=y", "=z", "i=d", "fp =1"}, kFullName, "", ""},
      {"other keys around them", {"txtvers=1", "id=abc", "model=x"}, "abc", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto host = host_from_service(service(c.txt));
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(host->id, c.id);
    EXPECT_EQ(host->fp, c.fp);
    EXPECT_EQ(host->pair, c.pair);
  }
}

// The name is cut at the first dot even when the dot belongs to the instance name: "Rack.B"
// becomes "Rack". The id keeps the whole text.
TEST(HostFromService, NameIsTheFullNameUpToItsFirstDot) {
  const struct {
    std::string full_name, name, id;
  } cases[] = {
      {kFullName, "Study PC", kFullName},
      {"no dots at all", "no dots at all", "no dots at all"},
      {"Rack.B._lumivar._udp.local.", "Rack", "Rack.B._lumivar._udp.local."},
      {"._lumivar._udp.local.", "", "._lumivar._udp.local."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full_name);
    const auto host = host_from_service(service({}, c.full_name));
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(host->name, c.name);
    EXPECT_EQ(host->id, c.id);
  }
}

TEST(HostFromService, AddressText) {
  // The loopback interface supplies an index that maps back to a known name; if_nametoindex
  // returns 0 when there is no such interface.
  const unsigned lo = ::if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  // Only link-local IPv6 addresses get a scope. fe80::/10 fixes the top ten bits, so it runs from
  // fe80 to febf, and fec0 is the first prefix outside it.
  const struct {
    ServiceAddress address;
    std::string text;
  } cases[] = {
      {v4("192.168.1.20"), "192.168.1.20"},
      {v4("169.254.7.1"), "169.254.7.1"},
      {v6("fe80::1", lo), "fe80::1%lo"},
      {v6("fe80::aa:bb:0:1", lo), "fe80::aa:bb:0:1%lo"},
      {v6("febf:ffff::1", lo), "febf:ffff::1%lo"},  // still inside fe80::/10
      {v6("fe80::1", 0), "fe80::1"},                 // no interface known
      {v6("fec0::1", lo), "fec0::1"},                // site-local is not link-local
      {v6("2001:db8::1", lo), "2001:db8::1"},
      {v6("2001:db8:0:0:1:0:0:1"), "2001:db8::1:0:0:1"},
      {v6("::1", lo), "::1"},
      {v6("::ffff:192.0.2.1"), "::ffff:192.0.2.1"},
      // An interface that has gone keeps its number as the scope.
      {v6("fe80::1", 4000000), "fe80::1%4000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(address_text(c.address), c.text);
}

TEST(HostFromService, FirstAddressPortAndNoAddress) {
  ResolvedService s = service({"id=abc"});
  // The IPv6 address comes first and is chosen over the IPv4 one, so order counts and not family.
  s.addresses = {v6("2001:db8::7"), v4("10.0.0.7")};
  s.port = 47999;
  const auto host = host_from_service(s);
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(*host, (DiscoveredHost{.id = "abc", .name = "Study PC", .addr = "2001:db8::7", .port = 47999, .fp = "", .pair = ""}));

  s.addresses.clear();
  EXPECT_FALSE(host_from_service(s).has_value());
}

TEST(AvahiTxt, StringsComeInRecordOrder) {
  // TXT record data as it arrives: length-prefixed strings. Avahi keeps them
  // reversed, which would make the last of two equal keys win.
  const std::string wire = std::string("\x08ID=first") + "\x09id=second" + std::string(1, '\0') + "\x06pair=x";
  // The wire data holds strings of 8, 9, 0 and 6 bytes. The zero length byte is added as a counted
  // string because a NUL would end a literal early.
  AvahiStringList* list = nullptr;
  ASSERT_EQ(avahi_string_list_parse(wire.data(), wire.size(), &list), 0);
  // The strings have to be copies, because the list is freed before they are compared.
  const auto strings = txt_strings(list);
  avahi_string_list_free(list);
  // The zero-length string is left out of the result.
  EXPECT_EQ(strings, (std::vector<std::string>{"ID=first", "id=second", "pair=x"}));
  EXPECT_EQ(host_from_service(service(strings))->id, "first");
  // Avahi represents an empty list as a null pointer.
  EXPECT_TRUE(txt_strings(nullptr).empty());
}

}  // namespace
}  // namespace lumivar::client::discovery
