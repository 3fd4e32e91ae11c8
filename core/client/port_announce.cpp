/*
 * Encodes a port as the handshake magic and two little-endian bytes: 5000 (0x1388) ends in 88 13.
 */
#include "core/client/port_announce.h"

#include "core/support/byte_order.h"
#include "core/client/handshake_magic.h"

namespace lumivar::core::client {

Bytes encode_port_announce(std::uint16_t port) {
  Bytes out(kHandshakeMagic.begin(), kHandshakeMagic.end());
  bytes::append_le(out, port);
  return out;
}

}  // namespace lumivar::core::client
