#pragma once
// The Hello: the client's first message on the control stream.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/client/control_frame.h"
#include "core/support/mode.h"

namespace lumivar::core::client {

inline constexpr std::uint32_t kProtocolVersion = 2;
inline constexpr std::size_t kHelloFixedBytes = 26;
inline constexpr std::size_t kMaxDeviceNameBytes = 64;
inline constexpr std::size_t kMaxHelloExtraBytes = 128;
inline constexpr std::uint8_t kDefaultAudioChannels = 2;

struct Hello {
  std::uint32_t version = kProtocolVersion;
  Mode mode;                          // requested
  std::uint8_t compositor = 0;        // Compositor code
  std::uint8_t gamepad = 0;           // GamepadBackend code
  std::uint32_t bitrate_kbps = 0;
  std::optional<std::string> device_name;  // UTF-8; cut to 64 bytes
  std::optional<std::string> extra;        // UTF-8; cut to 128 bytes
  std::uint8_t extra_flag = 0;
  std::uint8_t audio_channels = kDefaultAudioChannels;
};

// The fixed 26 bytes, then the positional tail: each item is written whole or
// not at all, and exactly when it or a later item differs from its default.
// Over-long texts are cut on a UTF-8 character boundary.
Bytes encode_hello(const Hello& hello);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a UTF-8 character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace lumivar::core::client
