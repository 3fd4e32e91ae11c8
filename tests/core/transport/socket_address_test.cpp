/*
 * Feeds address strings to parse_socket_address and checks which are accepted and which are
 * refused. An accepted string must also come back unchanged from text(), so parsing and printing
 * are tested as a round trip. Both tests walk a table in which a null second column stands for a
 * refusal.
 */
#include "core/transport/socket_address.h"

#include <gtest/gtest.h>

namespace lumivar::core::transport {
namespace {

TEST(SocketAddress, OnlyIpLiteralsWithAPort) {
  struct Case {
    const char* text;
    const char* parsed;  // nullptr: refused
  };
  // The ports cover both ends of the 16-bit range: 0 and 65535 are taken, 65536 is refused.
  const Case cases[] = {
      {"192.168.1.20:9777", "192.168.1.20:9777"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"[::1]:9777", "[::1]:9777"},
      {"[fe80::1]:65535", "[fe80::1]:65535"},
      {"localhost:9777", nullptr},
      {"host.example:9777", nullptr},
      {"::1:9777", nullptr},  // IPv6 must be bracketed
      {"[::1]9777", nullptr},
      {"[fe80::1%2]:9777", nullptr},
      {"[1.2.3.4]:80", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:+80", nullptr},
      {"127.0.0.1", nullptr},
      {"127.1:80", nullptr},        // no shorthand forms
      {"127.000.0.1:80", nullptr},  // no leading zeros
      {":9777", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto a = parse_socket_address(c.text);
    if (c.parsed == nullptr) {
      // A refused row ends here, because there is no value to call text() on.
      EXPECT_FALSE(a.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.text;
    EXPECT_EQ(a->text(), c.parsed);
  }
}

TEST(SocketAddress, LiteralsParseWithoutLookup) {
  const struct {
    const char* text;
    const char* parsed;  // nullptr: not a literal
  } cases[] = {
      {"0.0.0.0:9777", "0.0.0.0:9777"}, {"[::1]:5", "[::1]:5"},     {"[2001:db8::1]:65535", "[2001:db8::1]:65535"},
      {"::1:5", nullptr},               {"1.2.3.4", nullptr},      {"1.2.3.4:65536", nullptr},
      {"1.2.3.4:-1", nullptr},          {"1.2.3.4: 5", nullptr},    {"localhost:5", nullptr},
      {"1.2.3:5", nullptr},
  };
  for (const auto& c : cases) {
    auto a = parse_socket_address(c.text);
    if (c.parsed == nullptr) {
      EXPECT_FALSE(a.has_value()) << c.text;
    } else {
      // Has to be ASSERT: the next line dereferences the optional.
      ASSERT_TRUE(a.has_value()) << c.text;
      EXPECT_EQ(a->text(), c.parsed);
    }
  }
}

}  // namespace
}  // namespace lumivar::core::transport
