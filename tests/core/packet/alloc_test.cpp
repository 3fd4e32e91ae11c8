// open() makes one allocation per datagram: the buffer it returns. Counted
// with the test kit's replaced operator new, so this test has a binary of its own.

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/packet/packet_crypto.h"
#include "tests/core/packet/nettle_reference.h"
#include "tests/testkit/allocation_count.h"

namespace lumivar::core::packet {
namespace {

TEST(PacketCryptoAllocations, OnePerOpenedDatagramNoneForARefusedShortOne) {
  constexpr SessionKey key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<std::uint8_t> plaintext(40 + 1984, 0x5A);
  const auto datagram = testing::reference_datagram(key, {0x21, 0, 0, 0}, 9, plaintext);
  PacketCrypto crypto(key, 0x21, Role::Client);
  const auto body = std::span(datagram).subspan(8);

  testkit::start_counting_allocations();
  auto opened = crypto.open(9, body);
  std::size_t allocations = testkit::stop_counting_allocations();
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(allocations, 1u);
  EXPECT_EQ(opened->size(), 40u + 1984u);

  auto altered = datagram;
  altered[100] ^= 1;
  testkit::start_counting_allocations();
  auto refused = crypto.open(9, std::span(altered).subspan(8));
  auto short_body = crypto.open(9, body.first(10));
  allocations = testkit::stop_counting_allocations();
  EXPECT_FALSE(refused.has_value());
  EXPECT_FALSE(short_body.has_value());
  EXPECT_EQ(allocations, 1u);

  // Opening in place allocates nothing.
  auto buffer = datagram;
  testkit::start_counting_allocations();
  auto in_place = crypto.open_in_place(9, std::span(buffer).subspan(8));
  allocations = testkit::stop_counting_allocations();
  ASSERT_TRUE(in_place.has_value());
  EXPECT_EQ(allocations, 0u);
}

}  // namespace
}  // namespace lumivar::core::packet
