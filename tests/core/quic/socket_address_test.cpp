/*
 * Runs parse_socket_address over accepted and refused strings. Accepted are full IPv4 literals and
 * bracketed IPv6 literals, followed by a colon and a port from 0 to 65535; a host name is refused,
 * not looked up.
 */
#include "core/client/socket_address.h"

#include <gtest/gtest.h>

namespace lumivar::core::client {
namespace {

TEST(SocketAddress, OnlyIpLiteralsWithAPort) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: refused
    unsigned short port;
  };
  const Case cases[] = {
      {"192.168.1.20:9777", "192.168.1.20", 9777},
      {"127.0.0.1:0", "127.0.0.1", 0},
      {"[::1]:9777", "::1", 9777},
      {"[fe80::1]:65535", "fe80::1", 65535},
      {"localhost:9777", nullptr, 0},
      {"host.example:9777", nullptr, 0},
      {"::1:9777", nullptr, 0},       // IPv6 must be bracketed
      {"[::1]9777", nullptr, 0},
      {"[fe80::1%2]:9777", nullptr, 0},
      {"127.0.0.1:65536", nullptr, 0},
      {"127.0.0.1:", nullptr, 0},
      {"127.0.0.1:+80", nullptr, 0},
      {"127.0.0.1", nullptr, 0},
      {"127.1:80", nullptr, 0},        // no shorthand forms
      {"127.000.0.1:80", nullptr, 0},  // no leading zeros
      {":9777", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const auto& c : cases) {
    const auto ep = parse_socket_address(c.text);
    // Refused rows must stop here, since the checks below dereference the result.
    if (c.address == nullptr) {
      EXPECT_FALSE(ep.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(ep.has_value()) << c.text;
    // The address is printed without brackets or port, so "[::1]:9777" is compared as "::1".
    EXPECT_EQ(ep->address().to_string(), c.address) << c.text;
    EXPECT_EQ(ep->port(), c.port) << c.text;
  }
}

}  // namespace
}  // namespace lumivar::core::client
