#pragma once
// The port announcement: tells the host which UDP port the client's data
// socket will use.

#include <cstddef>
#include <cstdint>

#include "core/client/control_frame.h"

namespace lumivar::core::client {

inline constexpr std::size_t kPortAnnounceBytes = 6;

Bytes encode_port_announce(std::uint16_t port);

}  // namespace lumivar::core::client
