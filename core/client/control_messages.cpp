/*
 * Builds the client's control messages as bytes and sorts the host's messages into typed values.
 * Each message starts with the same five bytes, the magic and one type byte, which control_header
 * writes and has_type checks; little-endian fields follow at fixed offsets. A queued command goes
 * through encode_control_command to the encoder for its type. Decoding has no error path: what
 * fits no known layout becomes UnknownControlMessage.
 */
#include "core/client/control_messages.h"

#include "core/support/byte_order.h"
#include "core/client/handshake_magic.h"

namespace lumivar::core::client {
namespace {

Bytes control_header(ControlType type) {
  Bytes out(kControlMagic.begin(), kControlMagic.end());
  out.push_back(static_cast<std::uint8_t>(type));
  return out;
}

// The size test has to come first, because message[4] is read with no check of its own.
bool has_type(ByteSpan message, ControlType type) {
  return message.size() >= kControlHeaderBytes && bytes::starts_with(message, kControlMagic) &&
         message[4] == static_cast<std::uint8_t>(type);
}

}  // namespace

Bytes encode_switch_mode(const Mode& mode) {
  Bytes out = control_header(ControlType::SwitchMode);
  bytes::append_le(out, mode.width);
  bytes::append_le(out, mode.height);
  bytes::append_le(out, mode.refresh_hz);
  return out;
}

Bytes encode_request_keyframe() { return control_header(ControlType::RequestKeyframe); }

Bytes encode_loss_report(std::uint32_t ppm) {
  Bytes out = control_header(ControlType::LossReport);
  bytes::append_le(out, ppm);
  return out;
}

Bytes encode_speed_test(std::uint32_t target_kbps, std::uint32_t duration_ms) {
  Bytes out = control_header(ControlType::SpeedTest);
  bytes::append_le(out, target_kbps);
  bytes::append_le(out, duration_ms);
  return out;
}

// std::visit needs an overload for each alternative, so a type added to ControlCommand without one
// here stops the build.
Bytes encode_control_command(const ControlCommand& command) {
  struct Encoder {
    Bytes operator()(const SwitchModeCommand& c) const { return encode_switch_mode(c.mode); }
    Bytes operator()(const SpeedTestCommand& c) const { return encode_speed_test(c.target_kbps, c.duration_ms); }
    Bytes operator()(const RequestKeyframeCommand&) const { return encode_request_keyframe(); }
    Bytes operator()(const LossReportCommand& c) const { return encode_loss_report(c.ppm); }
  };
  return std::visit(Encoder{}, command);
}

HostControlMessage decode_host_control_message(ByteSpan message) {
  // An 18-byte message is a mode reply or nothing: the length test comes
  // before the speed-test one.
  if (message.size() == kModeReplyBytes && has_type(message, ControlType::ModeReply)) {
    // The accepted flag sits at byte 5 and any nonzero value counts as yes. The three 32-bit
    // fields at 6, 10 and 14 end at byte 18, the exact length tested above.
    return ModeReply{
        .accepted = message[5] != 0,
        .mode = Mode{.width = bytes::read_le<std::uint32_t>(message, 6),
                     .height = bytes::read_le<std::uint32_t>(message, 10),
                     .refresh_hz = bytes::read_le<std::uint32_t>(message, 14)},
    };
  }
  if (message.size() >= kSpeedTestResultMinBytes && has_type(message, ControlType::SpeedTestResult)) {
    SpeedTestResult result{
        .host_goodput_bytes = bytes::read_le<std::uint64_t>(message, 5),
        .host_value = bytes::read_le<std::uint32_t>(message, 13),
        .duration_ms = bytes::read_le<std::uint32_t>(message, 17),
    };
    // Both counters are read or neither: a 27-byte result holds the whole first counter in bytes
    // 21 to 24, yet both stay 0.
    if (message.size() >= kSpeedTestResultFullBytes) {
      result.wire_packets_sent = bytes::read_le<std::uint32_t>(message, 21);
      result.send_dropped = bytes::read_le<std::uint32_t>(message, 25);
    }
    return result;
  }
  return UnknownControlMessage{};
}

}  // namespace lumivar::core::client
