#include "core/client/welcome.h"

#include "core/support/secret_wipe.h"

#include <string.h>

#include "core/support/byte_order.h"
#include "core/client/handshake_magic.h"

namespace lumivar::core::client {
namespace {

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

// A tail field counts only when the message holds all of it.
bool holds(ByteSpan message, std::size_t offset, std::size_t size) { return message.size() >= offset + size; }

std::uint8_t preference_code(std::uint8_t code) { return code >= kFirstUnknownPreferenceCode ? 0 : code; }

}  // namespace

Welcome::~Welcome() {
  wipe_secret(session_key.data(), session_key.size());
  wipe_secret(&session_id, sizeof session_id);
}

Result<Welcome> parse_welcome(ByteSpan message) {
  if (message.size() < kWelcomeMinBytes || !bytes::starts_with(message, kHandshakeMagic))
    return fail(CoreError::invalid_arg("bad Welcome"));

  Welcome w;
  w.header_word = bytes::read_le<std::uint32_t>(message, 4);
  w.data_port = bytes::read_le<std::uint16_t>(message, 8);
  w.mode.width = bytes::read_le<std::uint32_t>(message, 10);
  w.mode.height = bytes::read_le<std::uint32_t>(message, 14);
  w.mode.refresh_hz = bytes::read_le<std::uint32_t>(message, 18);
  w.fec_scheme = message[22];
  w.recovery_percent = message[23];
  w.max_data_per_block = bytes::read_le<std::uint16_t>(message, 24);
  w.shard_payload = bytes::read_le<std::uint16_t>(message, 26);
  w.encrypt = message[28] != 0;
  for (std::size_t i = 0; i < w.session_key.size(); ++i) w.session_key[i] = message[29 + i];
  w.session_id = bytes::read_le<std::uint64_t>(message, 45);

  HostStreamInfo& info = w.host_info;
  if (holds(message, kCompositorAt, 1)) info.compositor = preference_code(message[kCompositorAt]);
  if (holds(message, kGamepadAt, 1)) info.gamepad = preference_code(message[kGamepadAt]);
  if (holds(message, kWelcomeWordAt, 4)) info.welcome_word = bytes::read_le<std::uint32_t>(message, kWelcomeWordAt);
  if (holds(message, kBitDepthAt, 1)) info.bit_depth = message[kBitDepthAt];
  if (holds(message, kPrimariesAt, 1)) info.color.primaries = message[kPrimariesAt];
  if (holds(message, kTransferAt, 1)) info.color.transfer = message[kTransferAt];
  if (holds(message, kMatrixAt, 1)) info.color.matrix = message[kMatrixAt];
  if (holds(message, kFullRangeAt, 1)) info.color.full_range = message[kFullRangeAt];
  if (holds(message, kChromaAt, 1)) info.chroma = message[kChromaAt] == 3 ? 3 : 1;
  if (holds(message, kAudioChannelsAt, 1)) {
    const std::uint8_t channels = message[kAudioChannelsAt];
    info.audio_channels = (channels == 6 || channels == 8) ? channels : 2;
  }
  return w;
}

}  // namespace lumivar::core::client
