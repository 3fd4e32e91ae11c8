// The transport against its own server role, in one process, over loopback.

#include <asio/as_tuple.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <gnutls/gnutls.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "core/client/client_identity.h"
#include "core/quic/quic.h"
#include "tests/core/quic/runtime.h"
#include "tests/core/quic/test_certs.h"

namespace lumivar::core::quic {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;
using test::Runtime;
using test::TestCert;

// Port 0 lets the system pick a free port, so tests must ask server.local_endpoint() where to
// connect.
const udp::endpoint kLoopback(asio::ip::make_address_v4("127.0.0.1"), 0);

// A PEM that gives no fingerprint marks the test failed but does not stop it; the caller then goes
// on with a default Fingerprint.
Fingerprint fp_of(const std::string& pem) {
  auto fp = client::cert_fingerprint(pem);
  EXPECT_TRUE(fp.has_value());
  return fp.value_or(Fingerprint{});
}

IdentityPem pem(const TestCert& c) { return IdentityPem{c.cert_pem, c.key_pem}; }

// Tests declare the Fixture before their endpoints, so the endpoints are destroyed first and the
// runtime they were built on outlives them.
struct Fixture {
  Runtime rt;
  TestCert host = test::make_test_cert();
  TestCert client = test::make_test_cert({.common_name = "lumivar-client"});

  // Binds a host on a port of its own at each call. unchecked_key is handed on for the one test
  // whose certificate and key do not belong together.
  ServerEndpoint listen(const TestCert& cert, const TransportOptions& options = {}, bool unchecked_key = false) {
    auto s = ServerEndpoint::listen(rt.ex(), kLoopback, pem(cert), options, unchecked_key);
    EXPECT_TRUE(s.has_value()) << s.error().description();
    return std::move(*s);
  }
  // Each call builds a new endpoint with its own observed slot, so a fingerprint seen in one case
  // cannot pass for that of the next. Without an identity the client has no certificate to show.
  BuiltClientEndpoint client_endpoint(std::optional<Fingerprint> pin, bool with_identity = true,
                                      const TransportOptions& options = {}) {
    std::optional<IdentityPem> id;
    if (with_identity) id = pem(client);
    auto c = build_client_endpoint(rt.ex(), pin, id, options);
    EXPECT_TRUE(c.has_value()) << c.error().description();
    return std::move(*c);
  }
};

// ---- host pinning ----

TEST(Transport, NoPinAcceptsAnExpiredForeignCertificateAndRecordsIt) {
  Fixture f;
  // Wrong in two ways at once: its window ended five days ago and its name is not the one the
  // client asks for. With no pin neither may stop the handshake.
  const TestCert odd = test::make_test_cert({.common_name = "foreign.example", .expired = true});
  ServerEndpoint server = f.listen(odd);
  BuiltClientEndpoint c = f.client_endpoint(std::nullopt);
  auto conn = c.endpoint.connect(server.local_endpoint());
  ASSERT_TRUE(conn.has_value()) << conn.error().description();
  auto r = f.rt.run(conn->established());
  EXPECT_TRUE(r.has_value()) << r.error().description();
  ASSERT_TRUE(c.observed->load().has_value());
  // The fingerprint is available in two places, the endpoint's observed slot and the connection
  // itself, and both must agree with the one computed from the PEM.
  EXPECT_EQ(*c.observed->load(), fp_of(odd.cert_pem));
  EXPECT_EQ(conn->peer_fingerprint(), fp_of(odd.cert_pem));
}

// One listener serves all three cases, so a refused handshake must also leave it able to take the
// next connection. The accepted case runs first, the two refusals after it.
TEST(Transport, PinDecidesTheHandshakeAndTheRealFingerprintIsObservedEitherWay) {
  Fixture f;
  ServerEndpoint server = f.listen(f.host);
  const Fingerprint real = fp_of(f.host.cert_pem);
  struct Case {
    const char* name;
    std::size_t flip_byte;  // 32: none
    bool accepted;
  };
  for (const Case& c : {Case{"equal", 32, true}, Case{"first byte differs", 0, false},
                        Case{"last byte differs", 31, false}}) {
    Fingerprint pin = real;
    // Flips the top bit of a single byte. Index 0 and index 31 are the two ends of the
    // fingerprint, so a comparison that skips either end would accept a wrong pin here; 32 leaves
    // the pin equal to the real value.
    if (c.flip_byte < 32) pin[c.flip_byte] ^= 0x80;
    BuiltClientEndpoint ep = f.client_endpoint(pin);
    auto conn = ep.endpoint.connect(server.local_endpoint());
    ASSERT_TRUE(conn.has_value());
    auto r = f.rt.run(conn->established());
    EXPECT_EQ(r.has_value(), c.accepted) << c.name;
    if (!c.accepted) {
      // The refusal is checked in three forms: the text, the kind, and the core error that the
      // kind turns into.
      EXPECT_EQ(r.error().description(), "TLS handshake failed: Certificate is bad (alert 42)") << c.name;
      EXPECT_EQ(r.error().kind(), TransportError::Kind::CertificateRefused) << c.name;
      EXPECT_EQ(to_core_error(r.error()), CoreError::crypto()) << c.name;
    }
    // Holds for the refused cases too: the slot is filled although the handshake failed, so a
    // caller can learn which certificate the host really showed.
    ASSERT_TRUE(ep.observed->load().has_value()) << c.name;
    EXPECT_EQ(*ep.observed->load(), real) << c.name;
  }
}

TEST(Transport, RefusedPinReachesTheHostAsACertificateAlert) {
  Fixture f;
  ServerEndpoint server = f.listen(f.host);
  Fingerprint pin = fp_of(f.host.cert_pem);
  pin[5] ^= 1;
  BuiltClientEndpoint ep = f.client_endpoint(pin);
  auto conn = ep.endpoint.connect(server.local_endpoint());
  ASSERT_TRUE(conn.has_value());
  // Running the client's side to its failure comes first; the host's record of the same handshake
  // is then awaited separately, since the alert still has to travel to it.
  EXPECT_FALSE(f.rt.run(conn->established()).has_value());
  auto failed = f.rt.run(server.next_failed_handshake());
  ASSERT_TRUE(failed.has_value());
  // Same alert number as on the client, but worded as coming from the other end.
  EXPECT_EQ(failed->description, "aborted by peer: TLS Certificate is bad (alert 42)");
}

// A host that shows a certificate but cannot sign with its key must fail even
// when the certificate is the pinned one: the pin alone proves nothing. The
// TLS stack checks the handshake signature before it asks our check, so
// nothing is observed from such a host.
TEST(Transport, HandshakeSignatureIsCheckedAgainstThePinnedCertificate) {
  Fixture f;
  const TestCert other = test::make_test_cert();
  // The host's genuine certificate joined with a key from a different pair: its fingerprint
  // matches the pin, yet signatures made with the key do not verify against it.
  const TestCert impostor{f.host.cert_pem, other.key_pem, {}};
  ServerEndpoint server = f.listen(impostor, {}, /*unchecked_key=*/true);
  // The unpinned round matters as much as the pinned one: with no pin to refuse anything, the
  // failure can only come from the signature check.
  for (bool pinned : {true, false}) {
    std::optional<Fingerprint> pin;
    if (pinned) pin = fp_of(f.host.cert_pem);
    BuiltClientEndpoint ep = f.client_endpoint(pin);
    auto conn = ep.endpoint.connect(server.local_endpoint());
    ASSERT_TRUE(conn.has_value());
    auto r = f.rt.run(conn->established());
    ASSERT_FALSE(r.has_value()) << pinned;
    EXPECT_EQ(r.error().description(), "TLS handshake failed: Decrypt error (alert 51)") << pinned;
    // Not a pin refusal: the certificate was never looked at.
    EXPECT_EQ(r.error().kind(), TransportError::Kind::TlsAlert) << pinned;
    EXPECT_FALSE(ep.observed->load().has_value()) << pinned;
  }
}

// Hosts on other stacks use other key types; each must pass pinning.
TEST(Transport, HostCertificatesOfEveryOfferedKeyType) {
  Fixture f;
  using test::KeyKind;
  // Each kind gets its own listener and is pinned to its own fingerprint, so a handshake succeeds
  // only if the client offers a signature scheme that fits the key and the hash is taken correctly
  // for that certificate.
  for (KeyKind kind : {KeyKind::EcdsaP256, KeyKind::EcdsaP384, KeyKind::Ed25519, KeyKind::Rsa2048}) {
    const TestCert cert = test::make_test_cert({.key = kind});
    ServerEndpoint server = f.listen(cert);
    BuiltClientEndpoint ep = f.client_endpoint(fp_of(cert.cert_pem));
    auto conn = ep.endpoint.connect(server.local_endpoint());
    ASSERT_TRUE(conn.has_value());
    auto r = f.rt.run(conn->established());
    EXPECT_TRUE(r.has_value()) << static_cast<int>(kind) << ": " << r.error().description();
  }
}

// ---- what the host sees of the client ----

TEST(Transport, HostSeesOneAlpnTheServerNameAndTheClientCertificate) {
  Fixture f;
  ServerEndpoint server = f.listen(f.host);
  // The same listener sees a client with a certificate and then one without, so the second round
  // also shows that no fingerprint is carried over from the first.
  for (bool with_identity : {true, false}) {
    BuiltClientEndpoint ep = f.client_endpoint(std::nullopt, with_identity);
    auto conn = ep.endpoint.connect(server.local_endpoint());
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(f.rt.run(conn->established()).has_value());
    // Each round takes its own connection off the listener; leaving one behind would hand the next
    // round the wrong client.
    auto accepted = f.rt.run(server.accept());
    ASSERT_TRUE(accepted.has_value());
    // Comparing the whole list, rather than searching it, also fails if the client offers a second
    // protocol.
    EXPECT_EQ(accepted->offered_alpn(), std::vector<std::string>{"lmv1"});
    EXPECT_EQ(accepted->offered_server_name(), "lumivar");
    if (with_identity) {
      EXPECT_EQ(accepted->peer_fingerprint(), fp_of(f.client.cert_pem));
    } else {
      EXPECT_FALSE(accepted->peer_fingerprint().has_value());
    }
  }
}

// ---- building the endpoint ----

using Der = std::vector<std::uint8_t>;
// These are patterns to find and put in place of each other. The two key identifiers are both 9
// bytes long and the two curve identifiers both 10, and within each pair only the last byte
// differs, so a swap leaves every enclosing DER length correct.
const Der kEcPublicKeyOid = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
const Der kUnknownKeyOid = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x09};
const Der kP256Oid = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
const Der kP192Oid = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01};

// The PEM block with the first occurrence of `from` in its DER replaced.
std::string with_der_replaced(const std::string& pem, const char* label, const Der& from, const Der& to) {
  // gnutls_datum_t has no const form, hence the cast; the decoder only reads its input.
  const gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                          static_cast<unsigned>(pem.size())};
  gnutls_datum_t der{};
  EXPECT_EQ(gnutls_pem_base64_decode2(label, &in, &der), 0);
  // The decoded bytes move into a vector so that GnuTLS's buffer can be freed at once, before any
  // check on the content.
  Der bytes(der.data, der.data + der.size);
  gnutls_free(der.data);
  const auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  EXPECT_NE(at, bytes.end()) << label;
  // Overwrites in place without moving what follows, so `to` must be as long as `from`. If the
  // pattern is absent the test is marked failed and the block is encoded again unchanged.
  if (at != bytes.end()) std::copy(to.begin(), to.end(), at);
  const gnutls_datum_t changed{bytes.data(), static_cast<unsigned>(bytes.size())};
  gnutls_datum_t out{};
  EXPECT_EQ(gnutls_pem_base64_encode2(label, &changed, &out), 0);
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return text;
}

// Each broken input must fail while the endpoint is being built, with kind Setup and a prefix that
// tells a bad certificate PEM, a bad key PEM and a pair the TLS stack will not use from one
// another. No host is needed.
TEST(Transport, EndpointBuildFailuresNameTheirCause) {
  Runtime rt;
  const TestCert a = test::make_test_cert();
  // Made with the same options as the first, but with a key generated separately, so the two pairs
  // cannot be mixed.
  const TestCert b = test::make_test_cert();
  struct Case {
    const char* name;
    std::string cert, key;
    std::string prefix;
  };
  const Case cases[] = {
      {"key pem holds only a certificate", a.cert_pem, a.cert_pem, "client key pem: "},
      {"empty key pem", a.cert_pem, "", "client key pem: "},
      {"cert pem holds only a key", a.key_pem, a.key_pem, "client cert pem: "},
      {"cert pem body is garbage", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", a.key_pem,
       "client cert pem: "},
      {"key of another certificate", a.cert_pem, b.key_pem, "client auth: "},
      // Parsed, but of no use to the TLS stack; refused without a leak.
      {"certificate with an unknown key algorithm",
       with_der_replaced(a.cert_pem, "CERTIFICATE", kEcPublicKeyOid, kUnknownKeyOid), a.key_pem, "client auth: "},
      {"key on a curve the TLS stack refuses", a.cert_pem,
       with_der_replaced(a.key_pem, "PRIVATE KEY", kP256Oid, kP192Oid), "client auth: "},
  };
  for (const auto& c : cases) {
    auto r = build_client_endpoint(rt.ex(), std::nullopt, IdentityPem{c.cert, c.key});
    ASSERT_FALSE(r.has_value()) << c.name;
    // Only the prefix is compared, because the rest of the text may carry the TLS library's own
    // wording.
    EXPECT_TRUE(r.error().description().starts_with(c.prefix)) << c.name << ": " << r.error().description();
    EXPECT_EQ(r.error().kind(), TransportError::Kind::Setup) << c.name;
  }
  // The usual private-key kinds all load.
  const TestCert rsa = test::make_test_cert({.key = test::KeyKind::Rsa2048});
  // Both tests so far used PKCS#8 text; these two go through the older EC and RSA forms. Ed25519
  // is left out because its legacy PEM is empty.
  for (const TestCert* c : {&a, &rsa}) {
    ASSERT_FALSE(c->legacy_key_pem.empty());
    EXPECT_TRUE(build_client_endpoint(rt.ex(), std::nullopt, IdentityPem{c->cert_pem, c->legacy_key_pem}).has_value())
        << c->legacy_key_pem.substr(0, 32);
  }
  // Blocks of other kinds before the first certificate and key are skipped.
  const std::string cert = a.key_pem + a.cert_pem + b.cert_pem;
  // Both texts hold blocks from two pairs, with a's ahead of b's. Taking the certificate of one
  // pair and the key of the other would fail with "client auth: ", as in the table above.
  const std::string key = a.cert_pem + a.key_pem + b.key_pem;
  EXPECT_TRUE(build_client_endpoint(rt.ex(), std::nullopt, IdentityPem{cert, key}).has_value());
}

// The refusal comes straight from connect(), with no coroutine run, so a caller learns of a bad
// address without waiting for a timeout.
TEST(Transport, ConnectRefusesAddressesItCannotReach) {
  Runtime rt;
  auto ep = build_client_endpoint(rt.ex(), std::nullopt, std::nullopt);
  ASSERT_TRUE(ep.has_value());
  // One address is IPv6, the other is a reachable IPv4 host with port zero, which cannot be a
  // destination.
  for (const auto& remote : {udp::endpoint(asio::ip::make_address("::1"), 9777),
                             udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)}) {
    auto conn = ep->endpoint.connect(remote);
    ASSERT_FALSE(conn.has_value()) << remote;
    EXPECT_EQ(conn.error().kind(), TransportError::Kind::ConnectRefused) << remote;
    EXPECT_EQ(to_core_error(conn.error()), CoreError::invalid_arg("connect")) << remote;
  }
  // The socket is bound already at build time: it has a real port though no connection was ever
  // started, and refused calls do not disturb it.
  EXPECT_TRUE(ep->endpoint.local_endpoint().address().is_unspecified());
  EXPECT_NE(ep->endpoint.local_endpoint().port(), 0);
}

// ---- streams, datagrams, closing ----

asio::awaitable<std::expected<Connection, std::string>> connect_pair(ClientEndpoint& ep, ServerEndpoint& server,
                                                                    Connection& server_side) {
  // Gives back the client's end as the result and the host's end through server_side. The
  // references are held across suspensions, so the endpoints and server_side must outlive the
  // coroutine.
  auto conn = ep.connect(server.local_endpoint());
  if (!conn) co_return std::unexpected(conn.error().description());
  // The handshake is awaited on the client before accept(), so a TLS failure returns with its own
  // text instead of leaving the caller waiting for a connection that never comes.
  if (auto r = co_await conn->established(); !r) co_return std::unexpected(r.error().description());
  auto s = co_await server.accept();
  if (!s) co_return std::unexpected("no server connection");
  server_side = *s;
  co_return *conn;
}

TEST(Transport, StreamCarriesBytesBothWaysAndReportsAnEarlyEnd) {
  Fixture f;
  ServerEndpoint server = f.listen(f.host);
  BuiltClientEndpoint ep = f.client_endpoint(std::nullopt);
  // The lambda is called on the spot and its closure is a temporary that lives to the end of this
  // statement. run() returns only with the result, so the captured references stay good while the
  // coroutine is suspended.
  auto result = f.rt.run([&]() -> asio::awaitable<std::string> {
    Connection host_side;
    auto conn = co_await connect_pair(ep.endpoint, server, host_side);
    if (!conn) co_return "connect: " + conn.error();
    auto stream = co_await conn->open_bi();
    if (!stream) co_return "open: " + stream.error().description();
    // Larger than one packet and than one flow-control update.
    std::vector<std::uint8_t> big(3'000'000);
    // The pattern repeats every 256 bytes, because 7 is odd: byte 300 is 2100 mod 256 = 52, the
    // same as byte 44. A lost or shifted piece shows up unless the shift is a multiple of 256.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    // The write completes before the host has taken up the stream, so it must not depend on a
    // reader on the other side.
    if (auto w = co_await stream->write_all(big); !w) co_return "write: " + w.error().debug();
    auto peer = co_await host_side.accept_bi();
    if (!peer) co_return "accept: " + peer.error().description();
    std::vector<std::uint8_t> got(big.size());
    // Exactly as many bytes as were sent; the client has not finished its direction, so waiting
    // for an end of stream here would hang.
    if (auto r = co_await peer->read_exact(got); !r) co_return "host read: " + r.error().debug();
    if (got != big) co_return "data differs";
    const std::uint8_t reply[] = {1, 2, 3};
    if (auto w = co_await peer->write_all(reply); !w) co_return "host write";
    // Ends only the host's direction, after three bytes. The read of a fourth byte below depends
    // on it: without the end mark it would wait for more data.
    peer->finish();
    std::array<std::uint8_t, 3> back{};
    if (auto r = co_await stream->read_exact(back); !r) co_return "read reply: " + r.error().debug();
    if (back != std::array<std::uint8_t, 3>{1, 2, 3}) co_return "reply differs";
    std::array<std::uint8_t, 1> more{};
    auto end = co_await stream->read_exact(more);
    if (end) co_return "read past the end succeeded";
    // The expected outcome is itself an error, so its debug text is the result. The other exits
    // return different texts, which makes a failed comparison show the step that went wrong.
    co_return end.error().debug();
  }());
  EXPECT_EQ(result, R"(Custom { kind: Other, error: "stream finished early" })");
}

TEST(Transport, DatagramsFlowBothWays) {
  Fixture f;
  ServerEndpoint server = f.listen(f.host);
  BuiltClientEndpoint ep = f.client_endpoint(std::nullopt);
  auto result = f.rt.run([&]() -> asio::awaitable<std::string> {
    Connection host_side;
    auto conn = co_await connect_pair(ep.endpoint, server, host_side);
    if (!conn) co_return conn.error();
    // The two payloads differ in length and content, so a datagram echoed back to its sender would
    // not pass for the answer.
    const std::vector<std::uint8_t> up = {0xC8, 1, 2, 3}, down = {0xCA, 9, 8};
    if (auto s = conn->send_datagram(up); !s) co_return "client send: " + s.error().description();
    // A lost datagram is not sent again, so this relies on loopback delivering a single small one.
    auto got = co_await host_side.recv_datagram();
    if (!got || *got != up) co_return "host did not get the datagram";
    if (auto s = host_side.send_datagram(down); !s) co_return "host send: " + s.error().description();
    auto back = co_await conn->recv_datagram();
    if (!back || *back != down) co_return "client did not get the datagram";
    // Too large for any packet: refused at once rather than queued forever.
    if (conn->send_datagram(std::vector<std::uint8_t>(70'000)).has_value()) co_return "huge datagram accepted";
    co_return "ok";
  }());
  EXPECT_EQ(result, "ok");
}

TEST(Transport, CloseReasonAndCodeReachThePeer) {
  Fixture f;
  ServerEndpoint server = f.listen(f.host);
  BuiltClientEndpoint ep = f.client_endpoint(std::nullopt);
  // Any failed step yields nullopt, so the fields are looked at only after the ASSERT below has
  // shown that a close was seen.
  auto info = f.rt.run([&]() -> asio::awaitable<std::optional<CloseInfo>> {
    Connection host_side;
    auto conn = co_await connect_pair(ep.endpoint, server, host_side);
    if (!conn) co_return std::nullopt;
    host_side.close(7, "host leaving");
    // Must come before the datagram wait: the description captured here is the one the later
    // failure is compared with.
    CloseInfo seen = co_await conn->closed();
    // Everything pending or later fails with the same description.
    auto dg = co_await conn->recv_datagram();
    if (dg || dg.error().description() != seen.description) co_return std::nullopt;
    co_return seen;
  }());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->origin, CloseInfo::Origin::PeerApplication);
  // Code and reason arrive as separate fields; the description joins them with the origin into one
  // line.
  EXPECT_EQ(info->code, 7u);
  EXPECT_EQ(info->reason, "host leaving");
  EXPECT_EQ(info->description, "closed by peer: application error 7: host leaving");
}

// Both ends get the short timeout and no keep-alives, since packets from either side would count
// as activity and put the timeout off.
TEST(Transport, IdleTimeoutClosesASilentConnection) {
  Fixture f;
  TransportOptions fast;
  fast.idle_timeout = 400ms;
  fast.keep_alive = 0ms;
  ServerEndpoint server = f.listen(f.host, fast);
  BuiltClientEndpoint ep = f.client_endpoint(std::nullopt, true, fast);
  // Taken before connecting, so the measured time covers the handshake as well as the silent
  // period.
  const auto started = std::chrono::steady_clock::now();
  auto info = f.rt.run([&]() -> asio::awaitable<std::optional<CloseInfo>> {
    Connection host_side;
    auto conn = co_await connect_pair(ep.endpoint, server, host_side);
    if (!conn) co_return std::nullopt;
    // The host goes away without a word.
    server.shutdown();
    co_return co_await conn->closed();
  }());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->origin, CloseInfo::Origin::IdleTimeout);
  EXPECT_EQ(info->description, "timed out");
  // The timeout is 400 ms; the lower bound is set 50 ms below it to allow for timer slack and the
  // upper bound is wide so that a busy machine does not fail the test.
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 3s);
}

// The counterpart of the timeout test: the same 400 ms limit, but a keep-alive every 100 ms, so
// several fall within each idle period.
TEST(Transport, KeepAlivesHoldAnIdleConnectionOpen) {
  Fixture f;
  TransportOptions fast;
  fast.idle_timeout = 400ms;
  fast.keep_alive = 100ms;
  ServerEndpoint server = f.listen(f.host, fast);
  BuiltClientEndpoint ep = f.client_endpoint(std::nullopt, true, fast);
  auto still_open = f.rt.run([&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    Connection host_side;
    auto conn = co_await connect_pair(ep.endpoint, server, host_side);
    if (!conn) co_return false;
    // 1200 ms is three idle periods, long enough for the connection to have timed out if the
    // keep-alives did not work.
    asio::steady_timer t(co_await asio::this_coro::executor, 1200ms);
    // Whichever wait finishes first cancels the other. Index 0 means the connection closed, index
    // 1 that the timer ran out. as_tuple makes the timer hand back its error code instead of
    // throwing.
    auto r = co_await (conn->closed() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(still_open);
}

TEST(Transport, CancelledWaitsEndPromptlyAndWaitIdleLetsTheCloseOut) {
  Fixture f;
  ServerEndpoint server = f.listen(f.host);
  BuiltClientEndpoint ep = f.client_endpoint(std::nullopt);
  auto result = f.rt.run([&]() -> asio::awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    Connection host_side;
    auto conn = co_await connect_pair(ep.endpoint, server, host_side);
    if (!conn) co_return conn.error();
    asio::steady_timer t(co_await asio::this_coro::executor, 100ms);
    // No datagram is ever sent, so the timer wins after 100 ms. The combined wait returns only
    // when both halves have ended, so a recv_datagram() that ignored cancellation would hang the
    // test here.
    auto raced = co_await (conn->recv_datagram() || t.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() != 1) co_return "datagram wait won";
    conn->close(1, "pair done");
    const auto before = std::chrono::steady_clock::now();
    // Waits for the endpoint to finish with its closed connection, for two seconds at most.
    // Returning only at that limit would mean the close was never settled, hence the 1500 ms check
    // that follows.
    co_await ep.endpoint.wait_idle(2s);
    if (std::chrono::steady_clock::now() - before > 1500ms) co_return "wait_idle ran to its limit";
    // Asked last, after the client has gone idle: the host must still have received the code and
    // reason.
    CloseInfo seen = co_await host_side.closed();
    co_return std::format("{} {}", seen.code, seen.reason);
  }());
  EXPECT_EQ(result, "1 pair done");
}

}  // namespace
}  // namespace lumivar::core::quic

namespace lumivar::core::quic {
namespace {

// Several coroutines and a plain thread use one connection at once from a
// two-thread runtime: every stream byte arrives in order and nothing breaks.
TEST(Transport, ConcurrentUseFromSeveralThreads) {
  // Four stream writers, one stream reader and a datagram receiver run on the runtime while a
  // separate thread sends datagrams, all over one connection. The order at the end matters:
  // streams are read, writers and sender finish, and only then is the connection closed.
  Fixture f;
  ServerEndpoint server = f.listen(f.host);
  BuiltClientEndpoint ep = f.client_endpoint(std::nullopt);
  constexpr int kStreams = 4;
  constexpr std::size_t kBytes = 200'000;
  Connection host_side;
  auto conn = f.rt.run(connect_pair(ep.endpoint, server, host_side));
  ASSERT_TRUE(conn.has_value()) << conn.error();

  // Atomic because it is raised on a runtime thread and read on the test's thread.
  std::atomic<int> datagrams_seen{0};
  // The lambda itself is passed, not the result of calling it, so co_spawn keeps the closure and
  // its hs alive for as long as the loop runs. The loop ends when a receive fails, which the close
  // at the end of the test brings about.
  asio::co_spawn(f.rt.ex(), [&, hs = host_side]() mutable -> asio::awaitable<void> {
    while (co_await hs.recv_datagram()) ++datagrams_seen;
  }, asio::detached);

  // Calls into the connection from outside the runtime. Results are dropped on purpose, since a
  // datagram may be refused or lost when many are sent at once.
  std::thread sender([c = *conn] mutable {
    for (int i = 0; i < 2000; ++i) (void)c.send_datagram(std::vector<std::uint8_t>(100, static_cast<std::uint8_t>(i)));
  });

  // The coroutines refer to c inside this closure, so the variable must outlive them; waiting on
  // the futures further down makes sure of it.
  auto writer = [c = *conn](int n) mutable -> asio::awaitable<bool> {
    auto s = co_await c.open_bi();
    if (!s) co_return false;
    std::vector<std::uint8_t> chunk(1000);
    for (std::size_t off = 0; off < kBytes; off += chunk.size()) {
      // The value depends on the position in the whole stream, not in the chunk, so a chunk out of
      // place is visible. At position 1000 writer 0 sends 1000 mod 256 = 232 and writer 1 sends
      // 2000 mod 256 = 208.
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>((off + i) * static_cast<std::size_t>(n + 1));
      if (!co_await s->write_all(chunk)) co_return false;
    }
    s->finish();
    co_return true;
  };
  std::vector<std::future<bool>> writes;
  // Spawned before the reader runs, so all four compete for the connection at the same time. The
  // futures carry each writer's result back to this thread.
  for (int n = 0; n < kStreams; ++n) writes.push_back(asio::co_spawn(f.rt.ex(), writer(n), asio::use_future));

  auto reader = [&]() -> asio::awaitable<int> {
    int good = 0;
    for (int k = 0; k < kStreams; ++k) {
      auto s = co_await host_side.accept_bi();
      if (!s) co_return good;
      std::vector<std::uint8_t> got(kBytes);
      // An early end or a closed connection stops the reader, and the count so far then falls
      // short of kStreams.
      if (!co_await s->read_exact(got)) co_return good;
      // Stream ids 0, 4, 8, 12 carry writers 0..3 in some order: find which.
      int match = -1;
      for (int n = 0; n < kStreams && match < 0; ++n) {
        bool all = true;
        // Looks at every 997th byte, 201 positions in all. Position 0 is zero for every writer, so
        // the first one that tells them apart is 997, where writers 0 to 3 have 229, 202, 175 and
        // 148.
        for (std::size_t i = 0; i < kBytes && all; i += 997) all = got[i] == static_cast<std::uint8_t>(i * static_cast<std::size_t>(n + 1));
        if (all) match = n;
      }
      // A stream that fits no writer is left out of the count instead of ending the loop, so the
      // rest are still read.
      if (match >= 0) ++good;
    }
    co_return good;
  };
  EXPECT_EQ(f.rt.run(reader()), kStreams);
  // Blocks until the writer is done and would rethrow an exception it had thrown.
  for (auto& w : writes) EXPECT_TRUE(w.get());
  sender.join();
  // Only now, with the sender joined and the writers finished, can a close not cut off their work.
  conn->close(0, "done");
  f.rt.run(ep.endpoint.wait_idle(std::chrono::seconds(2)));
  // Datagrams carry no promise of delivery, so only the bounds are checked: some got through, and
  // no more than the 2000 sent.
  EXPECT_GT(datagrams_seen.load(), 0);
  EXPECT_LE(datagrams_seen.load(), 2000);
}

}  // namespace
}  // namespace lumivar::core::quic
