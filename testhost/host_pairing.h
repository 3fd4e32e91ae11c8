#pragma once
// Side B of PIN pairing, with the faults a test can ask for so that every
// error path of the client can be reached.

#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "core/client/client_identity.h"
#include "core/quic/quic.h"

namespace lumivar::testhost {

enum class PairMode {
  Normal,
  Refuse,                 // a correct exchange answered with result 0
  ResultTwo,              // result byte 2 (accepted)
  ResultLong,             // a 7-byte PairResult
  ResultWrongType,        // PairResult with type 0x12
  ChallengeEmpty,         // m = 0: 39 bytes
  ChallengeShort,         // one byte short of 39 + m
  ChallengeLong,          // one byte more than 39 + m
  ChallengeTruncated,     // 6 bytes of the right magic and type
  ChallengeWrongType,     // type 0x12
  ChallengeOverrun,       // m larger than what follows
  WrongTag,               // the host tag with one bit flipped
  Silent,                 // never answers the PairRequest
};

std::optional<PairMode> parse_pair_mode(const std::string& text);

struct PairingConfig {
  std::optional<std::string> pin;  // empty: pairing not armed
  PairMode mode = PairMode::Normal;
  core::client::Fingerprint host_fp{};
};

// Runs side B on `stream` after `request` (the first message, already read).
asio::awaitable<void> serve_pairing(core::quic::Connection conn, core::quic::Stream stream,
                                    std::vector<std::uint8_t> request, const PairingConfig& config);

}  // namespace lumivar::testhost
