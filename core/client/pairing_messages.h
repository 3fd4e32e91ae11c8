#pragma once
// The four messages of PIN pairing and the checks the client makes on the
// two the host sends.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/client/control_frame.h"
#include "core/support/core_error.h"

namespace lumivar::core::client {

inline constexpr std::size_t kPairTagBytes = 32;
inline constexpr std::size_t kMaxPairDeviceNameBytes = 64;
inline constexpr std::size_t kPairConfirmBytes = 37;
inline constexpr std::size_t kPairResultBytes = 6;

using PairTag = std::array<std::uint8_t, kPairTagBytes>;

// "LMVc", 0x10, the name's length and its first bytes (at most 64, cut even
// inside a multi-byte character, as the host expects), the SPAKE2 message's
// 16-bit length and the message.
Bytes encode_pair_request(std::string_view device_name, ByteSpan spake2_message);

// "LMVc", 0x12 and the client's confirmation tag.
Bytes encode_pair_confirm(const PairTag& client_tag);

struct PairChallenge {
  Bytes host_message;  // the host's SPAKE2 message (any length; SPAKE2 checks it)
  PairTag host_tag{};
};

// In this order: InvalidArg "bad PairChallenge" (under 5 bytes, wrong magic
// or type), "truncated field" (under 7 bytes), "field overruns message"
// (7 + m past the end), "bad PairChallenge confirm" (not exactly 39 + m).
Result<PairChallenge> parse_pair_challenge(ByteSpan message);

// Success for an accepting result; InvalidArg "bad PairResult" unless exactly
// 6 bytes of "LMVc" and type 0x13; Crypto when the host refused (byte 0).
Result<void> check_pair_result(ByteSpan message);

}  // namespace lumivar::core::client
