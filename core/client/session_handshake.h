#pragma once
// Internal to core/client.
//
// run_client_session: the asynchronous task that carries one streaming
// session from the first packet to the end: QUIC connect, Hello, Welcome,
// port announcement, clock probe, data socket and hole punching, data
// session, report to connect, then the session's tasks and the frame pump,
// and finally the close.

#include <chrono>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "core/client/client_session.h"
#include "core/client/session_task.h"
#include "core/client/clock_probe.h"
#include "core/client/welcome.h"
#include "core/session/session_config.h"
#include "core/transport/socket_address.h"

namespace lumivar::core::client {

inline constexpr std::chrono::seconds kClockRoundDeadline{2};

asio::awaitable<void> run_client_session(SessionRuntime& runtime, ConnectParams params, SessionPlumbing plumbing);

// The data plane's parameters from the Welcome.
session::SessionConfig session_config_from(const Welcome& welcome);

// The host's data address: its IP (IPv6 without scope) and port.
transport::SocketAddress data_peer_address(const asio::ip::address& host, std::uint16_t data_port);

// Logs what the clock probe found; nothing without samples.
std::int64_t conclude_clock_probe(std::span<const ClockSample> samples);

}  // namespace lumivar::core::client
