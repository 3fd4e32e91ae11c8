// How a session's connection starts, against lumivar-testhost.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/client/host_connection.h"
#include "core/support/hex.h"
#include "tests/integration/testhost/testhost_process.h"
#include "tests/core/quic/runtime.h"
#include "tests/core/quic/test_certs.h"

namespace lumivar::core::client {
namespace {

using namespace std::chrono_literals;

// The hex must decode to no more bytes than a Fingerprint holds, as the copy is bounded only by
// its source; shorter input leaves zeros at the end. The core:: prefix keeps the inner call from
// finding this function itself.
Fingerprint from_hex(const std::string& hex) {
  Fingerprint fp{};
  const auto bytes = core::from_hex(hex).value();
  std::copy(bytes.begin(), bytes.end(), fp.begin());
  return fp;
}

// An empty error means the connection opened; host_fp is filled only then and stays zero on
// failure.
struct Outcome {
  std::optional<CoreError> error;
  Fingerprint host_fp{};
};

Outcome start(test::Runtime& rt, std::string host, std::uint16_t port, std::optional<Fingerprint> pin,
              std::optional<ClientIdentity> identity) {
  // The coroutine uses the lambda's reference captures, which stay valid because run hands back
  // the finished Outcome within this same statement.
  return rt.run([&]() -> asio::awaitable<Outcome> {
    auto r = co_await open_host_connection(host, port, pin, identity);
    if (!r) co_return Outcome{r.error(), {}};
    Outcome o{std::nullopt, r->host_fp};
    r->connection.close(0, "client closed");
    // Gives the close up to 2 s to finish before the endpoint is destroyed.
    co_await r->endpoint.wait_idle(2s);
    co_return o;
  }());
}

TEST(HostConnection, EachFailureMapsToItsError) {
  const test::TestCert second = test::make_test_cert();
  test::TestHostProcess host({"--cert", test::write_temp_file("hc.crt", second.cert_pem), "--key",
                              test::write_temp_file("hc.key", second.key_pem)});
  test::TestHostProcess other({});
  const Fingerprint real = from_hex(host.fingerprint_hex());
  const ClientIdentity me = generate_client_identity().value();
  test::Runtime rt;

  auto unpinned = start(rt, "127.0.0.1", host.port(), std::nullopt, me);
  EXPECT_FALSE(unpinned.error.has_value());
  EXPECT_EQ(unpinned.host_fp, real);

  // With the right pin, a start without a client identity succeeds too.
  auto pinned = start(rt, "127.0.0.1", host.port(), real, std::nullopt);
  EXPECT_FALSE(pinned.error.has_value());

  // A well-formed fingerprint, but of the other host's certificate, so the comparison itself is
  // what fails.
  auto mismatch = start(rt, "127.0.0.1", host.port(), from_hex(other.fingerprint_hex()), me);
  ASSERT_TRUE(mismatch.error.has_value());
  EXPECT_EQ(*mismatch.error, CoreError::crypto());

  // The port is right, so the error comes from giving a name where the other starts give a numeric
  // address.
  auto name = start(rt, "localhost", host.port(), std::nullopt, me);
  ASSERT_TRUE(name.error.has_value());
  EXPECT_EQ(*name.error, CoreError::invalid_arg("host:port"));

  // The certificate stands in the key's place: valid PEM, but with no private key in it.
  auto no_key = start(rt, "127.0.0.1", host.port(), std::nullopt, ClientIdentity{me.cert_pem, me.cert_pem});
  ASSERT_TRUE(no_key.error.has_value());
  EXPECT_EQ(no_key.error->kind(), CoreError::Kind::Io);
  EXPECT_TRUE(no_key.error->debug().starts_with(R"(Io(Custom { kind: Other, error: "client key pem: )"))
      << no_key.error->debug();
}

// A host that presents no certificate the pin can be compared with is an
// I/O failure, not a pin mismatch: here the host cannot sign with its key.
TEST(HostConnection, FailureWithoutAnObservedCertificateIsIo) {
  test::Runtime rt;
  const test::TestCert host_cert = test::make_test_cert();
  const test::TestCert other = test::make_test_cert();
  // Port 0 lets the system pick a free port, read back below. The certificate and key come from
  // different pairs, so the handshake signature does not verify against the certificate.
  auto server = quic::ServerEndpoint::listen(rt.ex(), asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0),
                                             quic::IdentityPem{host_cert.cert_pem, other.key_pem}, {}, true);
  ASSERT_TRUE(server.has_value());
  // This pin differs from the presented certificate's fingerprint, so a pin comparison would end
  // in the crypto error of the test above; getting Io shows that the handshake failed first.
  Fingerprint pin = cert_fingerprint(other.cert_pem).value();
  auto r = start(rt, "127.0.0.1", server->local_endpoint().port(), pin, std::nullopt);
  ASSERT_TRUE(r.error.has_value());
  // The raw string needs its x delimiter because the text itself contains a closing parenthesis
  // followed by a quote.
  EXPECT_EQ(r.error->debug(), R"x(Io(Custom { kind: Other, error: "TLS handshake failed: Decrypt error (alert 51)" }))x");
}

}  // namespace
}  // namespace lumivar::core::client
