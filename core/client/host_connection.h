#pragma once
// The start of every streaming session: the address, a fresh endpoint, the
// pinned QUIC connection and its control stream, each failure mapped to the
// error the session reports.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/client/client_identity.h"
#include "core/quic/quic.h"
#include "core/support/core_error.h"

namespace lumivar::core::client {

struct HostConnection {
  quic::ClientEndpoint endpoint;  // owns the socket: keep it as long as the connection
  quic::Connection connection;
  quic::Stream control;
  Fingerprint host_fp{};  // what the host presented; zeros when nothing was recorded
};

// In this order: InvalidArg "host:port" (not an IP literal and port),
// Io (the endpoint builder's text), InvalidArg "connect" (refused locally),
// Crypto (a pin was given and the host presented another certificate),
// Io (the transport's description of any other failure), Io (opening the
// control stream).
asio::awaitable<Result<HostConnection>> open_host_connection(std::string_view host, std::uint16_t port,
                                                             std::optional<Fingerprint> pin,
                                                             std::optional<ClientIdentity> identity,
                                                             quic::TransportOptions options = {});

}  // namespace lumivar::core::client
