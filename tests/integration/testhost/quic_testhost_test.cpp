// The client side of the transport against lumivar-testhost over loopback.

#include <algorithm>

#include <gtest/gtest.h>

#include "core/client/client_identity.h"
#include "core/quic/quic.h"
#include "core/support/hex.h"
#include "tests/integration/testhost/testhost_process.h"
#include "tests/core/quic/runtime.h"
#include "tests/core/quic/test_certs.h"

namespace lumivar::core::quic {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using test::Runtime;
using test::TestHostProcess;

udp::endpoint host_at(const TestHostProcess& host) {
  return udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), host.port());
}

// core::from_hex is qualified because the plain name would find this function itself. The text
// must decode to no more bytes than a Fingerprint holds, since std::copy takes its length from the
// source.
Fingerprint from_hex(const std::string& hex) {
  Fingerprint fp{};
  const auto bytes = core::from_hex(hex).value();
  std::copy(bytes.begin(), bytes.end(), fp.begin());
  return fp;
}

struct Client {
  client::ClientIdentity identity = client::generate_client_identity().value();
  std::string fp_hex = client::fingerprint_hex(client::cert_fingerprint(identity.cert_pem).value());

  // The endpoint works on the executor of rt, so rt has to outlive it; the tests declare rt before
  // it. With nullopt as the pin, the certificate presented is accepted and its fingerprint can be
  // read from observed.
  BuiltClientEndpoint endpoint(Runtime& rt, std::optional<Fingerprint> pin) {
    auto built = build_client_endpoint(rt.ex(), pin, IdentityPem{identity.cert_pem, identity.key_pem});
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  }
};

TEST(QuicTestHost, NoPinTrustsAndRecordsAndTheHostSeesUs) {
  TestHostProcess host({});
  Runtime rt;
  Client me;
  auto ep = me.endpoint(rt, std::nullopt);
  // connect only starts the attempt. It gives a connection even when the handshake is later
  // refused, so the outcome has to be read from established().
  auto conn = ep.endpoint.connect(host_at(host));
  ASSERT_TRUE(conn.has_value());
  auto up = rt.run(conn->established());
  ASSERT_TRUE(up.has_value()) << up.error().description();
  ASSERT_TRUE(ep.observed->load().has_value());
  EXPECT_EQ(client::fingerprint_hex(*ep.observed->load()), host.fingerprint_hex());
  auto seen = host.wait_event("connection", 5s);
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ((*seen)["client_fingerprint"], me.fp_hex);
  EXPECT_EQ((*seen)["alpn"], nlohmann::json::array({"lmv1"}));
  EXPECT_EQ((*seen)["server_name"], "lumivar");
  // TLS 1.3 only, and the suites, groups and signature schemes in the order
  // the host expects them.
  const auto& tls = (*seen)["tls"];
  EXPECT_EQ(tls["versions"], nlohmann::json::array({"0304"}));
  // JSON arrays compare by order and length, so a suite that is added, dropped or moved fails
  // here, not only one that is replaced.
  EXPECT_EQ(tls["cipher_suites"], nlohmann::json::array({"1302", "1301", "1303"}));
  EXPECT_EQ(tls["supported_groups"], nlohmann::json::array({"001d", "0017", "0018"}));
  EXPECT_EQ(tls["signature_schemes"],
            nlohmann::json::array({"0503", "0403", "0807", "0806", "0805", "0804", "0601", "0501", "0401"}));
  EXPECT_FALSE(tls["key_share_groups"].empty());
  EXPECT_EQ(tls["key_share_groups"][0], "001d");
  // The transport parameters as they reach the host.
  const auto& tp = (*seen)["transport"];
  EXPECT_EQ(tp["max_idle_timeout_ms"], 8000);
  // This is 2^62 - 1, the largest value a QUIC variable-length integer can carry, which leaves the
  // per-stream windows below as the limits that count.
  EXPECT_EQ(tp["initial_max_data"], 4611686018427387903ULL);  // no connection-level limit
  EXPECT_EQ(tp["initial_max_stream_data_bidi_local"], 1250000);
  EXPECT_EQ(tp["initial_max_stream_data_bidi_remote"], 1250000);
  EXPECT_EQ(tp["initial_max_stream_data_uni"], 1250000);
  EXPECT_EQ(tp["initial_max_streams_bidi"], 100);
  EXPECT_EQ(tp["initial_max_streams_uni"], 100);
  EXPECT_EQ(tp["max_datagram_frame_size"], 65535);
}

TEST(QuicTestHost, PinnedConnections) {
  // With a certificate made here the test can compute the fingerprint itself, and so checks the
  // one the host reports before using it as a pin.
  const test::TestCert second = test::make_test_cert();
  const std::string cert = test::write_temp_file("second.crt", second.cert_pem);
  const std::string key = test::write_temp_file("second.key", second.key_pem);
  TestHostProcess host({"--cert", cert, "--key", key});
  const Fingerprint real = from_hex(host.fingerprint_hex());
  ASSERT_EQ(real, client::cert_fingerprint(second.cert_pem).value());
  // This host is not connected to; it only supplies a well-formed fingerprint that belongs to a
  // different certificate.
  TestHostProcess other({});
  const Fingerprint other_fp = from_hex(other.fingerprint_hex());
  Fingerprint one_off = real;
  // Flips a single bit well inside the fingerprint, so that 0x10 would become 0x14; a comparison
  // of the first bytes alone would not notice.
  one_off[17] ^= 0x04;

  struct Case {
    const char* name;
    Fingerprint pin;
    bool accepted;
  };
  Runtime rt;
  Client me;
  for (const Case& c : {Case{"equal pin", real, true}, Case{"one byte differs", one_off, false},
                        Case{"another host's certificate", other_fp, false}}) {
    auto ep = me.endpoint(rt, c.pin);
    auto conn = ep.endpoint.connect(host_at(host));
    ASSERT_TRUE(conn.has_value());
    auto up = rt.run(conn->established());
    EXPECT_EQ(up.has_value(), c.accepted) << c.name;
    ASSERT_TRUE(ep.observed->load().has_value()) << c.name;
    // observed holds what the host presented even when the pin refuses it, and not the pin that
    // was asked for.
    EXPECT_EQ(*ep.observed->load(), real) << c.name;
    if (!c.accepted) {
      // wait_event does not return the same event twice, so the second refused row needs a refusal
      // of its own from the host that the rows share.
      auto refused = host.wait_event("handshake_failed", 5s);
      ASSERT_TRUE(refused.has_value()) << c.name;
      // Alert 42 is bad_certificate in TLS: the host learns that the client broke off over the
      // certificate.
      EXPECT_EQ((*refused)["description"], "aborted by peer: TLS Certificate is bad (alert 42)");
    }
  }
}

TEST(QuicTestHost, DatagramsBothWays) {
  TestHostProcess host({"--echo-datagrams"});
  Runtime rt;
  Client me;
  auto ep = me.endpoint(rt, std::nullopt);
  // The ASSERT macros contain a plain return, which a coroutine may not have, so each step returns
  // its error as text instead. The closure is a temporary whose captures the coroutine uses; it
  // lives until the end of this statement, which includes the whole of rt.run.
  auto result = rt.run([&]() -> asio::awaitable<std::string> {
    auto conn = ep.endpoint.connect(host_at(host));
    if (!conn) co_return conn.error().description();
    if (auto up = co_await conn->established(); !up) co_return up.error().description();
    std::vector<std::uint8_t> input = {0xC8, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    if (auto s = conn->send_datagram(input); !s) co_return s.error().description();
    auto back = co_await conn->recv_datagram();
    if (!back) co_return back.error().description();
    co_return *back == input ? "ok" : "echo differs";
  }());
  EXPECT_EQ(result, "ok");
  // Checks the outward direction by itself: 18 bytes, 0xC8 and then 0 to 16, the last of which is
  // logged as "10".
  auto logged = host.wait_event("datagram", 5s);
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ((*logged)["bytes"], "c8000102030405060708090a0b0c0d0e0f10");
}

TEST(QuicTestHost, CloseReasonsTravelBothWays) {
  Runtime rt;
  Client me;
  {
    TestHostProcess host({"--close-after-handshake", "42:host going away"});
    auto ep = me.endpoint(rt, std::nullopt);
    auto conn = ep.endpoint.connect(host_at(host));
    ASSERT_TRUE(conn.has_value());
    // established() is not awaited first, because the host's close may arrive right behind the
    // handshake.
    auto info = rt.run(conn->closed(), 10s);
    EXPECT_EQ(info.code, 42u);
    EXPECT_EQ(info.reason, "host going away");
    EXPECT_EQ(info.origin, CloseInfo::Origin::PeerApplication);
  }
  {
    TestHostProcess host({});
    auto ep = me.endpoint(rt, std::nullopt);
    auto conn = ep.endpoint.connect(host_at(host));
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(rt.run(conn->established()).has_value());
    conn->close(0, "client closed");
    // Gives the close up to 2 s to be dealt with while the endpoint still exists, before the
    // host's log is read.
    rt.run(ep.endpoint.wait_idle(2s));
    auto closed = host.wait_event("closed", 5s);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ((*closed)["origin"], "peer_application");
    EXPECT_EQ((*closed)["code"], 0);
    EXPECT_EQ((*closed)["reason"], "client closed");
  }
}

// The product's own idle time-out: a host that falls silent is given up
// 8 s after its last packet, though our unanswered keep-alive goes out at 4 s.
TEST(QuicTestHost, IdleTimeoutWhenTheHostFallsSilent) {
  TestHostProcess host({"--go-silent"});
  Runtime rt;
  Client me;
  auto ep = me.endpoint(rt, std::nullopt);
  auto conn = ep.endpoint.connect(host_at(host));
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(rt.run(conn->established()).has_value());
  ASSERT_TRUE(host.wait_event("silent", 5s).has_value());
  // The clock starts when the "silent" event is read, which can be a little after the host's last
  // packet. The measured time can then fall short of 8 s, and the lower bound leaves 500 ms for
  // that.
  const auto silent_at = std::chrono::steady_clock::now();
  auto info = rt.run(conn->closed(), 15s);
  const auto took = std::chrono::steady_clock::now() - silent_at;
  EXPECT_EQ(info.origin, CloseInfo::Origin::IdleTimeout);
  EXPECT_EQ(info.description, "timed out");
  EXPECT_GE(took, 7500ms);
  // If sending the keep-alive at 4 s restarted the timer, the end would come near 12 s and miss
  // this bound.
  EXPECT_LE(took, 9500ms);
}

}  // namespace
}  // namespace lumivar::core::quic
