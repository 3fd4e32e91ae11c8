#pragma once
// The two magics that open every control-stream message.

#include <array>
#include <cstdint>

namespace lumivar::core::client {

// Hello, Welcome and the port announcement.
inline constexpr std::array<std::uint8_t, 4> kHandshakeMagic = {'L', 'M', 'V', '1'};
// Typed control messages: the magic, a type byte, then the payload.
inline constexpr std::array<std::uint8_t, 4> kControlMagic = {'L', 'M', 'V', 'c'};
inline constexpr std::size_t kControlHeaderBytes = 5;

}  // namespace lumivar::core::client
