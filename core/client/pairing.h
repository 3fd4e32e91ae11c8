#pragma once
// PIN pairing: a fresh QUIC connection that trusts whatever certificate the
// host shows, a SPAKE2 exchange keyed by the PIN, and key confirmation bound
// to both certificates. Success yields the host's fingerprint, to be pinned
// from then on.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/client/client_identity.h"
#include "core/support/core_error.h"

namespace lumivar::core::client {

// The wait for the close to leave once the exchange has finished.
inline constexpr std::chrono::milliseconds kPairIdleWait{2000};

// Blocking: runs its own single-threaded runtime on the calling thread (never
// call it from inside a runtime). `timeout` bounds everything from the
// connection attempt to the closing of the connection.
Result<Fingerprint> pair_with_pin(std::string_view host, std::uint16_t port, const ClientIdentity& identity,
                                  std::string_view pin, std::string_view device_name,
                                  std::chrono::milliseconds timeout);

// The asynchronous body of pair_with_pin.
// Everything is taken by value: the coroutine outlives its caller's frame.
asio::awaitable<Result<Fingerprint>> pairing_exchange(asio::ip::udp::endpoint address, ClientIdentity identity,
                                                      Fingerprint client_fp, std::string pin, std::string device_name,
                                                      std::chrono::milliseconds timeout);

}  // namespace lumivar::core::client
