#pragma once
// The headless road's pairing: the control plane's PIN exchange over QUIC.

#include "client/headless_pairing.h"

namespace lumivar::client {

core::Result<Fingerprint> pair_over_quic(const std::string& host, std::uint16_t port,
                                         const core::client::ClientIdentity& identity, const std::string& pin,
                                         const std::string& device_name, std::chrono::milliseconds timeout);

}  // namespace lumivar::client
