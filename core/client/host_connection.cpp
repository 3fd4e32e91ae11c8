/*
 * Opens a client connection in one coroutine: it parses the address, builds an endpoint, connects,
 * waits for the handshake and opens the control stream. The first step to fail ends the coroutine
 * with that step's error, so reordering steps changes which error a caller sees.
 */
#include "core/client/host_connection.h"

#include <asio/this_coro.hpp>

#include <format>
#include <string>

#include "core/client/udp_endpoint.h"

namespace lumivar::core::client {

asio::awaitable<Result<HostConnection>> open_host_connection(std::string_view host, std::uint16_t port,
                                                             std::optional<Fingerprint> pin,
                                                             std::optional<ClientIdentity> identity,
                                                             quic::TransportOptions options) {
  const auto address = parse_udp_endpoint(std::format("{}:{}", host, port));
  if (!address) co_return fail(CoreError::invalid_arg("host:port"));

  std::optional<quic::IdentityPem> pem;
  if (identity) pem = quic::IdentityPem{identity->cert_pem, identity->key_pem};
  auto built = quic::build_client_endpoint(co_await asio::this_coro::executor, pin, pem, options);
  if (!built) co_return fail(quic::to_core_error(built.error()));

  auto conn = built->endpoint.connect(*address, quic::kServerName);
  if (!conn) co_return fail(quic::to_core_error(conn.error()));
  if (auto up = co_await conn->established(); !up) co_return fail(quic::to_core_error(up.error()));
  // An empty slot does not fail the call, so a caller that needs the fingerprint has to check for
  // zeros itself.
  const Fingerprint host_fp = built->observed->load().value_or(Fingerprint{});

  auto control = co_await conn->open_bi();
  if (!control) co_return fail(quic::to_core_error(control.error()));
  // The endpoint moves out with the connection; left behind in `built`, it would be destroyed when
  // this coroutine ends.
  co_return HostConnection{std::move(built->endpoint), std::move(*conn), std::move(*control), host_fp};
}

}  // namespace lumivar::core::client
