// A server endpoint that serves connection after connection, each from a
// new client port as real clients come, holds no memory for the ones that
// have finished.
//
// Its own program: the count of allocated bytes covers every thread only
// when the allocator keeps one arena, which must be set before any thread
// starts.

#include <malloc.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/quic/quic.h"
#include "tests/core/quic/runtime.h"
#include "tests/core/quic/test_certs.h"

// Under a sanitizer the sanitizer's allocator serves malloc and counts for
// itself; glibc's counters would stay at zero.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LUMIVAR_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LUMIVAR_SANITIZER_ALLOCATOR 1
#endif
#endif

#ifdef LUMIVAR_SANITIZER_ALLOCATOR
// The sanitizer runtimes' own count (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace lumivar::core::quic {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

// Bytes handed out by malloc (and so by operator new) and not yet freed,
// in every thread.
std::size_t allocated_bytes() {
#ifdef LUMIVAR_SANITIZER_ALLOCATOR
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

#ifndef LUMIVAR_SANITIZER_ALLOCATOR
const bool kOneArena = [] { return mallopt(M_ARENA_MAX, 1) == 1; }();
#endif

struct Server {
  test::Runtime rt;
  test::TestCert host = test::make_test_cert();
  test::TestCert client = test::make_test_cert({.common_name = "lumivar-client"});
  ServerEndpoint endpoint = [this] {
    auto s = ServerEndpoint::listen(rt.ex(), udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0),
                                    IdentityPem{host.cert_pem, host.key_pem});
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }();

  // One connection from a fresh client endpoint (a fresh port): handshake,
  // the client closes, the server sees the close, both ends are dropped.
  bool cycle() {
    auto built = build_client_endpoint(rt.ex(), std::nullopt, IdentityPem{client.cert_pem, client.key_pem});
    if (!built) return false;
    auto conn = built->endpoint.connect(endpoint.local_endpoint());
    if (!conn) return false;
    return rt.run([](Connection c, ServerEndpoint& server) -> asio::awaitable<bool> {
      if (!co_await c.established()) co_return false;
      auto accepted = co_await server.accept();
      if (!accepted) co_return false;
      c.close(0, "done");
      (void)co_await accepted->closed();
      co_return true;
    }(*conn, endpoint));
  }
};

TEST(ServerEndpointMemory, StaysFlatOverAThousandConnections) {
#ifndef LUMIVAR_SANITIZER_ALLOCATOR
  ASSERT_TRUE(kOneArena);
#endif
  Server server;
  // Warm-up: caches of the TLS stack and the runtime fill once.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(server.cycle()) << "warm-up connection " << i;
  std::this_thread::sleep_for(1s);
  const std::size_t before = allocated_bytes();

  constexpr int kConnections = 1000;
  for (int i = 0; i < kConnections; ++i) ASSERT_TRUE(server.cycle()) << "connection " << i;

  // The last connections finish their closing period (three probe
  // timeouts) on the server's timers.
  constexpr std::size_t kAllowed = 1 << 20;  // about 1 KB a connection; a kept connection costs tens
  std::size_t after = allocated_bytes();
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       after > before + kAllowed && std::chrono::steady_clock::now() < deadline; after = allocated_bytes()) {
    std::this_thread::sleep_for(100ms);
  }
  RecordProperty("grown_bytes", std::to_string(static_cast<long long>(after) - static_cast<long long>(before)));
  EXPECT_LE(after, before + kAllowed) << "grew by " << (after - before) / kConnections << " bytes a connection";
}

}  // namespace
}  // namespace lumivar::core::quic
