#include "core/client/port_announce.h"

#include "core/client/byte_io.h"
#include "core/client/handshake_magic.h"

namespace lumivar::core::client {

Bytes encode_port_announce(std::uint16_t port) {
  Bytes out(kHandshakeMagic.begin(), kHandshakeMagic.end());
  detail::append_le(out, port);
  return out;
}

}  // namespace lumivar::core::client
