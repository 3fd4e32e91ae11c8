#pragma once
// Which side of a data session this end is; the bit also names the sender in
// every nonce.

#include <cstdint>

namespace lumivar::core::packet {

enum class Role : std::uint32_t { Host = 0, Client = 1 };

}  // namespace lumivar::core::packet
