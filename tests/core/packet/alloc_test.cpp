// open() makes one allocation per datagram: the buffer it returns. Counted
// with a replaced global operator new, so this test has a binary of its own.

// The replacement pair below is malloc/free on both sides; GCC cannot see
// that through the inlining and warns.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "core/packet/packet_crypto.h"
#include "tests/core/packet/nettle_reference.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace lumivar::core::packet {
namespace {

TEST(PacketCryptoAllocations, OnePerOpenedDatagramNoneForARefusedShortOne) {
  constexpr SessionKey key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<std::uint8_t> plaintext(40 + 1984, 0x5A);
  const auto datagram = testing::reference_datagram(key, {0x21, 0, 0, 0}, 9, plaintext);
  PacketCrypto crypto(key, 0x21, Role::Client);
  const auto body = std::span(datagram).subspan(8);

  g_allocations = 0;
  g_counting = true;
  auto opened = crypto.open(9, body);
  g_counting = false;
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(g_allocations.load(), 1u);
  EXPECT_EQ(opened->size(), 40u + 1984u);

  auto altered = datagram;
  altered[100] ^= 1;
  g_allocations = 0;
  g_counting = true;
  auto refused = crypto.open(9, std::span(altered).subspan(8));
  auto short_body = crypto.open(9, body.first(10));
  g_counting = false;
  EXPECT_FALSE(refused.has_value());
  EXPECT_FALSE(short_body.has_value());
  EXPECT_EQ(g_allocations.load(), 1u);

  // Opening in place allocates nothing.
  auto buffer = datagram;
  g_allocations = 0;
  g_counting = true;
  auto in_place = crypto.open_in_place(9, std::span(buffer).subspan(8));
  g_counting = false;
  ASSERT_TRUE(in_place.has_value());
  EXPECT_EQ(g_allocations.load(), 0u);
}

}  // namespace
}  // namespace lumivar::core::packet
