/*
 * Decodes the host's Welcome into a value. parse_welcome checks the length and the magic once, and
 * the fixed fields are then read at constant offsets with no further bounds tests. The tail
 * follows field by field, each behind its own length test, so a shorter message leaves the later
 * fields at their HostStreamInfo defaults. Some out-of-range tail values fall back to a default
 * rather than failing the parse; others are kept as sent.
 */
#include "core/client/welcome.h"

#include <tuple>

#include "core/client/handshake_magic.h"
#include "core/support/byte_order.h"
#include "core/support/secret_wipe.h"

namespace lumivar::core::client {
namespace {

// The fixed part; integers are little-endian.
//
//    0 +---------+-------------+-----------+-------+--------+---------+
//      | "LMV1"  | header word | data port | width | height | refresh |
//      | 4       | 4           | 2         | 4     | 4      | 4       |
//   22 +------------+------------+-----------------+---------------+---------+
//      | FEC scheme | recovery % | data shards per | shard payload | encrypt |
//      | 1          | 1          | block 2         | 2             | 1       |
//   29 +-------------+------------+
//      | session key | session id |
//      | 16          | 8          |
//   53 +-------------+------------+ then the optional tail
constexpr std::size_t kHeaderWordAt = 4;
constexpr std::size_t kDataPortAt = 8;
constexpr std::size_t kWidthAt = 10;
constexpr std::size_t kHeightAt = 14;
constexpr std::size_t kRefreshAt = 18;
constexpr std::size_t kFecSchemeAt = 22;
constexpr std::size_t kRecoveryPercentAt = 23;
constexpr std::size_t kMaxDataPerBlockAt = 24;
constexpr std::size_t kShardPayloadAt = 26;
constexpr std::size_t kEncryptAt = 28;
constexpr std::size_t kSessionKeyAt = 29;
constexpr std::size_t kSessionIdAt = kSessionKeyAt + std::tuple_size_v<decltype(Welcome::session_key)>;
// 29 + 16 puts the id at 45 and its 8 bytes end at 53, so the minimum length covers every fixed
// field.
static_assert(kSessionIdAt + sizeof(Welcome::session_id) == kWelcomeMinBytes);

// The tail: each field counts only when the message holds all of it.
constexpr std::size_t kCompositorAt = 53;
constexpr std::size_t kGamepadAt = 54;
constexpr std::size_t kWelcomeWordAt = 55;
constexpr std::size_t kBitDepthAt = 59;
constexpr std::size_t kPrimariesAt = 60;
constexpr std::size_t kTransferAt = 61;
constexpr std::size_t kMatrixAt = 62;
constexpr std::size_t kFullRangeAt = 63;
constexpr std::size_t kChromaAt = 64;
constexpr std::size_t kAudioChannelsAt = 65;
constexpr std::uint8_t kFirstUnknownPreferenceCode = 5;

// A 58-byte message holds the gamepad byte (54 + 1) but not the welcome word (55 + 4 = 59).
bool holds(ByteSpan message, std::size_t offset, std::size_t size) { return message.size() >= offset + size; }

// Codes 0 to 4 pass through; 5 and above become 0, the same value an absent field has.
std::uint8_t preference_code(std::uint8_t code) { return code >= kFirstUnknownPreferenceCode ? 0 : code; }

}  // namespace

Welcome::~Welcome() {
  wipe_secret(session_key.data(), session_key.size());
  wipe_secret(&session_id, sizeof session_id);
}

Result<Welcome> parse_welcome(ByteSpan message) {
  // The size test has to stay ahead of the reads below, which index the message directly.
  if (message.size() < kWelcomeMinBytes || !bytes::starts_with(message, kHandshakeMagic))
    return fail(CoreError::invalid_arg("bad Welcome"));

  Welcome w;
  w.header_word = bytes::read_le<std::uint32_t>(message, kHeaderWordAt);
  w.data_port = bytes::read_le<std::uint16_t>(message, kDataPortAt);
  w.mode.width = bytes::read_le<std::uint32_t>(message, kWidthAt);
  w.mode.height = bytes::read_le<std::uint32_t>(message, kHeightAt);
  w.mode.refresh_hz = bytes::read_le<std::uint32_t>(message, kRefreshAt);
  w.fec_scheme = message[kFecSchemeAt];
  w.recovery_percent = message[kRecoveryPercentAt];
  w.max_data_per_block = bytes::read_le<std::uint16_t>(message, kMaxDataPerBlockAt);
  w.shard_payload = bytes::read_le<std::uint16_t>(message, kShardPayloadAt);
  w.encrypt = message[kEncryptAt] != 0;
  for (std::size_t i = 0; i < w.session_key.size(); ++i) w.session_key[i] = message[kSessionKeyAt + i];
  w.session_id = bytes::read_le<std::uint64_t>(message, kSessionIdAt);

  HostStreamInfo& info = w.host_info;
  // Offsets ascend, so truncation drops a suffix of fields: 60 bytes set everything up to
  // bit_depth and leave color, chroma and audio_channels at their defaults.
  if (holds(message, kCompositorAt, 1)) info.compositor = preference_code(message[kCompositorAt]);
  if (holds(message, kGamepadAt, 1)) info.gamepad = preference_code(message[kGamepadAt]);
  if (holds(message, kWelcomeWordAt, 4)) info.welcome_word = bytes::read_le<std::uint32_t>(message, kWelcomeWordAt);
  if (holds(message, kBitDepthAt, 1)) info.bit_depth = message[kBitDepthAt];
  if (holds(message, kPrimariesAt, 1)) info.color.primaries = message[kPrimariesAt];
  if (holds(message, kTransferAt, 1)) info.color.transfer = message[kTransferAt];
  if (holds(message, kMatrixAt, 1)) info.color.matrix = message[kMatrixAt];
  if (holds(message, kFullRangeAt, 1)) info.color.full_range = message[kFullRangeAt];
  // Only 3 is taken as sent; 0, 2 or anything else reads as 1.
  if (holds(message, kChromaAt, 1)) info.chroma = message[kChromaAt] == 3 ? 3 : 1;
  if (holds(message, kAudioChannelsAt, 1)) {
    const std::uint8_t channels = message[kAudioChannelsAt];
    info.audio_channels = (channels == 6 || channels == 8) ? channels : 2;
  }
  // Welcome declares its copy operations and so has no move: the result gets a copy, and the
  // destructor wipes the key and id left in w.
  return w;
}

}  // namespace lumivar::core::client
