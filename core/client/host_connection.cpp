#include "core/client/host_connection.h"

#include <asio/this_coro.hpp>

#include <format>
#include <string>

#include "core/client/socket_address.h"

namespace lumivar::core::client {

asio::awaitable<Result<HostConnection>> open_host_connection(std::string_view host, std::uint16_t port,
                                                             std::optional<Fingerprint> pin,
                                                             std::optional<ClientIdentity> identity,
                                                             quic::TransportOptions options) {
  const auto address = parse_socket_address(std::format("{}:{}", host, port));
  if (!address) co_return fail(CoreError::invalid_arg("host:port"));

  std::optional<quic::IdentityPem> pem;
  if (identity) pem = quic::IdentityPem{identity->cert_pem, identity->key_pem};
  auto built = quic::build_client_endpoint(co_await asio::this_coro::executor, pin, pem, options);
  if (!built) co_return fail(CoreError::io(IoError::other(built.error())));

  auto conn = built->endpoint.connect(*address, quic::kServerName);
  if (!conn) co_return fail(CoreError::invalid_arg("connect"));
  if (auto up = co_await conn->established(); !up) {
    const auto seen = built->observed->load();
    if (pin && seen && !quic::fingerprints_equal(*pin, *seen)) co_return fail(CoreError::crypto());
    co_return fail(CoreError::io(IoError::other(up.error())));
  }
  const Fingerprint host_fp = built->observed->load().value_or(Fingerprint{});

  auto control = co_await conn->open_bi();
  if (!control) co_return fail(CoreError::io(IoError::other(control.error())));
  co_return HostConnection{std::move(built->endpoint), std::move(*conn), std::move(*control), host_fp};
}

}  // namespace lumivar::core::client
