// The control-stream framing over a real QUIC stream.

#include <gtest/gtest.h>

#include "core/client/control_stream.h"
#include "core/quic/quic.h"
#include "tests/core/quic/runtime.h"
#include "tests/core/quic/test_certs.h"

namespace lumivar::core::client {
namespace {

using asio::ip::udp;

TEST(ControlStream, FramesSurviveTheStreamAndACutFrameIsAnError) {
  test::Runtime rt;
  const test::TestCert host = test::make_test_cert();
  // Port 0 lets the system pick a free port, which is why the client connects to local_endpoint()
  // below.
  auto server = quic::ServerEndpoint::listen(rt.ex(), udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0),
                                             quic::IdentityPem{host.cert_pem, host.key_pem});
  ASSERT_TRUE(server.has_value());
  auto client = quic::build_client_endpoint(rt.ex(), std::nullopt, std::nullopt);
  ASSERT_TRUE(client.has_value());
  // Each step returns its own text on failure, so the comparison at the end names the step that
  // broke. The ASSERT macros cannot do this inside a coroutine, because they expand to a plain
  // return.
  auto result = rt.run([&]() -> asio::awaitable<std::string> {
    auto conn = client->endpoint.connect(server->local_endpoint());
    if (!conn || !(co_await conn->established())) co_return "no connection";
    auto peer = co_await server->accept();
    if (!peer) co_return "no server connection";
    auto stream = co_await conn->open_bi();
    if (!stream) co_return "no stream";
    const Bytes hello = {'L', 'M', 'V', '1', 2, 0, 0, 0};
    if (!co_await async_write_control_frame(*stream, hello)) co_return "write";
    // A zero-length frame has to arrive as a frame of its own and not be taken for the end of the
    // stream.
    if (!co_await async_write_control_frame(*stream, Bytes{})) co_return "write empty";
    // Accepted only after the writes, because in QUIC a peer learns of a new stream when its first
    // data arrives.
    auto theirs = co_await peer->accept_bi();
    if (!theirs) co_return "no peer stream";
    auto first = co_await async_read_control_frame(*theirs);
    if (!first || *first != hello) co_return "first frame differs";
    auto empty = co_await async_read_control_frame(*theirs);
    if (!empty || !empty->empty()) co_return "empty frame differs";
    // A length that promises more than the stream delivers before its end.
    const std::uint8_t cut[] = {10, 0, 'L', 'M'};
    // Written raw, past the frame writer, which could not produce a wrong length: the prefix says
    // 10 bytes and only two follow.
    if (!co_await theirs->write_all(cut)) co_return "peer write";
    // Ending the stream is what turns the short frame into an error; without it the reader would
    // go on waiting for the other eight bytes.
    theirs->finish();
    auto broken = co_await async_read_control_frame(*stream);
    if (broken) co_return "a cut frame was returned";
    co_return broken.error().debug();
  }());
  EXPECT_EQ(result, R"(Custom { kind: Other, error: "stream finished early" })");
}

}  // namespace
}  // namespace lumivar::core::client
