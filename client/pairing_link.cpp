/*
 * Passes a PIN pairing request on to the core pairing client with its arguments unchanged and
 * returns that call's result, fingerprint or error, as it is.
 */
#include "client/pairing_link.h"

#include "core/client/pairing.h"

namespace lumivar::client {

core::Result<Fingerprint> pair_over_quic(const std::string& host, std::uint16_t port,
                                         const core::client::ClientIdentity& identity, const std::string& pin,
                                         const std::string& device_name, std::chrono::milliseconds timeout) {
  return core::client::pair_with_pin(host, port, identity, pin, device_name, timeout);
}

}  // namespace lumivar::client
