#pragma once
// The typed control messages of a running session: the commands the client
// sends and the host messages the control task acts on.

#include <cstddef>
#include <cstdint>
#include <variant>

#include "core/client/control_frame.h"
#include "core/support/mode.h"

namespace lumivar::core::client {

enum class ControlType : std::uint8_t {
  SwitchMode = 0x01,
  ModeReply = 0x02,
  RequestKeyframe = 0x03,
  LossReport = 0x04,
  PairRequest = 0x10,
  PairChallenge = 0x11,
  PairConfirm = 0x12,
  PairResult = 0x13,
  SpeedTest = 0x20,
  SpeedTestResult = 0x21,
  ClockProbe = 0x30,
  ClockReply = 0x31,
};

// The items of the session's control queue.
struct SwitchModeCommand {
  Mode mode;
  friend bool operator==(const SwitchModeCommand&, const SwitchModeCommand&) = default;
};
struct SpeedTestCommand {
  std::uint32_t target_kbps = 0;
  std::uint32_t duration_ms = 0;
  friend bool operator==(const SpeedTestCommand&, const SpeedTestCommand&) = default;
};
struct RequestKeyframeCommand {
  friend bool operator==(const RequestKeyframeCommand&, const RequestKeyframeCommand&) = default;
};
struct LossReportCommand {
  std::uint32_t ppm = 0;  // parts per million, 0..1,000,000
  friend bool operator==(const LossReportCommand&, const LossReportCommand&) = default;
};
// Alternatives in the order of their kinds 0..3.
using ControlCommand = std::variant<SwitchModeCommand, SpeedTestCommand, RequestKeyframeCommand, LossReportCommand>;

Bytes encode_switch_mode(const Mode& mode);                                    // 17 bytes
Bytes encode_request_keyframe();                                               // 5 bytes
Bytes encode_loss_report(std::uint32_t ppm);                                   // 9 bytes
Bytes encode_speed_test(std::uint32_t target_kbps, std::uint32_t duration_ms);  // 13 bytes
Bytes encode_control_command(const ControlCommand& command);

inline constexpr std::size_t kModeReplyBytes = 18;
inline constexpr std::size_t kSpeedTestResultMinBytes = 21;
inline constexpr std::size_t kSpeedTestResultFullBytes = 29;

struct ModeReply {
  bool accepted = false;
  Mode mode;  // the mode the host now streams (kept, when refused)
  friend bool operator==(const ModeReply&, const ModeReply&) = default;
};

struct SpeedTestResult {
  std::uint64_t host_goodput_bytes = 0;
  std::uint32_t host_value = 0;  // not interpreted by this client
  std::uint32_t duration_ms = 0;
  std::uint32_t wire_packets_sent = 0;  // 0 when the message is shorter than 29 bytes
  std::uint32_t send_dropped = 0;       // likewise
  friend bool operator==(const SpeedTestResult&, const SpeedTestResult&) = default;
};

// Any other message: wrong length, magic or type, empty, or a type that
// belongs to another phase. The control task logs and ignores it.
struct UnknownControlMessage {
  friend bool operator==(const UnknownControlMessage&, const UnknownControlMessage&) = default;
};

using HostControlMessage = std::variant<ModeReply, SpeedTestResult, UnknownControlMessage>;

// Exactly 18 bytes of type 0x02 is a ModeReply; otherwise at least 21 bytes
// of type 0x21 is a SpeedTestResult (bytes past 29 ignored); everything else
// is unknown. Never fails.
HostControlMessage decode_host_control_message(ByteSpan message);

}  // namespace lumivar::core::client
