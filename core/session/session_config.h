#pragma once
// The parameters of one data session, filled by session control from the
// host's Welcome. The key and the id are wiped whenever a SessionConfig goes,
// copies included.

#include <cstdint>

#include "core/packet/packet_crypto.h"
#include "core/packet/role.h"

namespace lumivar::core::session {

using packet::Role;

enum class FecScheme : std::uint8_t { Gf8 = 0, Gf16 = 1 };

struct SessionConfig {
  packet::SessionKey session_key{};   // AES-128 key
  std::uint64_t shard_payload = 0;    // payload bytes per shard; even, 2..1984
  std::uint64_t max_frame_bytes = 0;  // largest encoded frame accepted
  std::uint32_t session_id = 0;       // salt of the nonce prefixes
  std::uint32_t reserved_word = 0;    // not read by the receive path
  std::uint16_t max_data_per_block = 0;
  std::uint8_t recovery_percent = 0;  // recovery shards per block, percent of the data shards
  FecScheme fec_scheme = FecScheme::Gf8;
  Role role = Role::Client;
  std::uint8_t reserved_flag = 0;     // not read by the receive path
  bool encrypt = false;

  // A user-declared destructor leaves the type an aggregate and suppresses
  // the implicit move, so a "move" is a copy and both ends get wiped.
  ~SessionConfig();
};

}  // namespace lumivar::core::session
