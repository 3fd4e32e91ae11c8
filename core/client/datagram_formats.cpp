/*
 * Turns the client's input, microphone and controller records into datagram bytes, and the host's
 * datagrams into typed records. Byte 0 gives the kind, and for controller extras and feedback byte
 * 1 gives the subtype; multi-byte integers are little-endian at fixed offsets. Parsing tests the
 * length before it reads a field, and a datagram that is too short or of another kind gives
 * nullopt.
 */
#include "core/client/datagram_formats.h"

#include "core/support/byte_order.h"

#include <algorithm>
#include <type_traits>

namespace lumivar::core::client {
namespace {

// Byte 0 has already been matched by the caller. Byte 2 is the pad in each layout, and bytes
// beyond a lightbar or player-LED record are ignored.
std::optional<HostRecord> parse_hid_output(std::span<const std::uint8_t> d) {
  if (d.size() < 2) return std::nullopt;
  switch (d[1]) {
    case kHidLightbar:
      if (d.size() < 6) return std::nullopt;
      return HidOutput{Lightbar{d[2], d[3], d[4], d[5]}};
    case kHidPlayerLeds:
      if (d.size() < 4) return std::nullopt;
      return HidOutput{PlayerLeds{d[2], d[3]}};
    case kHidTriggerEffect:
      if (d.size() < 4) return std::nullopt;
      // Everything from byte 4 on becomes the parameters, so a 4-byte datagram gives an empty
      // list.
      return HidOutput{TriggerEffect{d[2], d[3], std::vector<std::uint8_t>(d.begin() + 4, d.end())}};
    default:
      return std::nullopt;
  }
}

}  // namespace

// Two single bytes and four 32-bit fields at 2, 6, 10 and 14 fill the 18 bytes exactly.
std::array<std::uint8_t, kInputDatagramBytes> encode_input_event(const InputEvent& event) {
  std::array<std::uint8_t, kInputDatagramBytes> out{};
  out[0] = kInputDatagram;
  out[1] = static_cast<std::uint8_t>(event.kind);
  bytes::write_le(out, 2, event.code);
  bytes::write_le(out, 6, event.x);
  bytes::write_le(out, 10, event.y);
  bytes::write_le(out, 14, event.aux);
  return out;
}

std::vector<std::uint8_t> encode_mic_packet(const MicPacket& packet) {
  std::vector<std::uint8_t> out(kMicHeaderBytes + packet.opus.size());
  out[0] = kMicDatagram;
  // The sequence number goes before the time stamp, unlike in the struct: 1 + 4 + 8 bytes make the
  // 13-byte header, so 100 bytes of sound give a 113-byte datagram.
  bytes::write_le(out, 1, packet.seq);
  bytes::write_le(out, 5, packet.timestamp_ns);
  std::copy(packet.opus.begin(), packet.opus.end(), out.begin() + kMicHeaderBytes);
  return out;
}

std::vector<std::uint8_t> encode_gamepad_extra(const GamepadExtra& extra) {
  if (const auto* touch = std::get_if<Touchpad>(&extra)) {
    std::vector<std::uint8_t> out(9);
    out[0] = kGamepadExtraDatagram;
    out[1] = kExtraTouch;
    out[2] = touch->pad;
    out[3] = touch->finger;
    out[4] = touch->down ? 1 : 0;
    bytes::write_le(out, 5, touch->x);
    bytes::write_le(out, 7, touch->y);
    return out;
  }
  // With Touchpad ruled out, Motion is the one alternative left. A third one in the variant would
  // make std::get throw here.
  const auto& motion = std::get<Motion>(extra);
  std::vector<std::uint8_t> out(15);
  out[0] = kGamepadExtraDatagram;
  out[1] = kExtraMotion;
  out[2] = motion.pad;
  // The gyro values land at 3, 5 and 7 and the accelerometer values at 9, 11 and 13, so the last
  // one ends at byte 15.
  for (std::size_t i = 0; i < 3; ++i) bytes::write_le(out, 3 + 2 * i, motion.gyro[i]);
  for (std::size_t i = 0; i < 3; ++i) bytes::write_le(out, 9 + 2 * i, motion.accel[i]);
  return out;
}

std::optional<HostRecord> parse_host_datagram(std::span<const std::uint8_t> d) {
  if (d.empty()) return std::nullopt;
  switch (d[0]) {
    case kAudioDatagram:
      if (d.size() < kAudioHeaderBytes) return std::nullopt;
      return AudioPacket{bytes::read_le<std::uint32_t>(d, 1), bytes::read_le<std::uint64_t>(d, 5),
                         std::vector<std::uint8_t>(d.begin() + kAudioHeaderBytes, d.end())};
    case kRumbleDatagram:
      if (d.size() < kRumbleMinBytes) return std::nullopt;
      return Rumble{bytes::read_le<std::uint16_t>(d, 1), bytes::read_le<std::uint16_t>(d, 3), bytes::read_le<std::uint16_t>(d, 5)};
    case kHidOutputDatagram:
      return parse_hid_output(d);
    case kHostAuxDatagram: {
      if (d.size() < kHostAuxMinBytes) return std::nullopt;
      HostAux aux;
      aux.head = {bytes::read_le<std::uint16_t>(d, 1), bytes::read_le<std::uint16_t>(d, 3)};
      // The words start at 5, 9, 13, 17 and 21. The tail follows at 25 and 27 and ends at 29, the
      // minimum tested above; longer datagrams are accepted and the rest ignored.
      for (std::size_t i = 0; i < 5; ++i) aux.words[i] = bytes::read_le<std::uint32_t>(d, 5 + 4 * i);
      aux.tail = {bytes::read_le<std::uint16_t>(d, 25), bytes::read_le<std::uint16_t>(d, 27)};
      return aux;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace lumivar::core::client
