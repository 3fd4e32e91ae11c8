/*
 * Address texts are parsed into asio endpoints and written back, for IPv4 and for bracketed IPv6.
 */
#include "core/client/udp_endpoint.h"

#include <gtest/gtest.h>

namespace lumivar::core::client {
namespace {

TEST(UdpEndpoint, TheTransportsAddressAsAnAsioEndpointAndBack) {
  const struct {
    const char* text;
    const char* address;
    unsigned short port;
  } cases[] = {
      {"192.168.1.20:9777", "192.168.1.20", 9777},
      {"[::1]:9777", "::1", 9777},
      {"[fe80::1]:65535", "fe80::1", 65535},
  };
  for (const auto& c : cases) {
    const auto ep = parse_udp_endpoint(c.text);
    ASSERT_TRUE(ep.has_value()) << c.text;
    EXPECT_EQ(ep->address().to_string(), c.address) << c.text;
    EXPECT_EQ(ep->port(), c.port) << c.text;
    // The brackets are dropped in the asio address and have to return here.
    EXPECT_EQ(to_socket_address(*ep).text(), c.text);
  }
  // A host name yields no endpoint, only numeric addresses do in these cases.
  EXPECT_FALSE(parse_udp_endpoint("localhost:9777").has_value());
}

}  // namespace
}  // namespace lumivar::core::client
