#pragma once
// The Welcome: the host's answer to the Hello, with the data plane's
// parameters and an optional tail describing the stream.

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/client/control_frame.h"
#include "core/support/core_error.h"
#include "core/support/mode.h"

namespace lumivar::core::client {

inline constexpr std::size_t kWelcomeMinBytes = 53;
inline constexpr std::uint8_t kWelcomeFecGf16 = 1;

struct ColorDescription {
  std::uint8_t primaries = 1;
  std::uint8_t transfer = 1;
  std::uint8_t matrix = 1;
  std::uint8_t full_range = 0;
  friend bool operator==(const ColorDescription&, const ColorDescription&) = default;
};

// The Welcome's optional tail after its mapping rules.
struct HostStreamInfo {
  std::uint32_t welcome_word = 0;  // kept, not interpreted
  ColorDescription color;
  std::uint8_t compositor = 0;     // 0..4
  std::uint8_t gamepad = 0;        // 0..4
  std::uint8_t bit_depth = 8;
  std::uint8_t chroma = 1;         // 1 or 3
  std::uint8_t audio_channels = 2; // 2, 6 or 8
  friend bool operator==(const HostStreamInfo&, const HostStreamInfo&) = default;
};

struct Welcome {
  std::uint32_t header_word = 0;  // kept, not interpreted
  std::uint16_t data_port = 0;
  Mode mode;
  std::uint8_t fec_scheme = 0;    // raw byte: 1 is GF(2^16), anything else GF(2^8)
  std::uint8_t recovery_percent = 0;
  std::uint16_t max_data_per_block = 0;
  std::uint16_t shard_payload = 0;
  bool encrypt = false;
  std::array<std::uint8_t, 16> session_key{};
  std::uint64_t session_id = 0;   // the data plane uses the low 32 bits
  HostStreamInfo host_info;

  bool fec_is_gf16() const { return fec_scheme == kWelcomeFecGf16; }

  Welcome() = default;
  Welcome(const Welcome&) = default;
  Welcome& operator=(const Welcome&) = default;
  // The session key and id are secrets: every copy wipes itself.
  ~Welcome();
};

// InvalidArg("bad Welcome") when shorter than 53 bytes or not starting with
// "LMV1"; no other check (the data session checks the values). Tail fields
// are read only when the message holds them whole; bytes past 65 are ignored.
Result<Welcome> parse_welcome(ByteSpan message);

}  // namespace lumivar::core::client
