#pragma once
// The records that travel as QUIC unreliable datagrams during a session and
// their byte layouts: input, microphone and controller extras from the
// client; sound, rumble, controller feedback and the auxiliary record from
// the host. Pure functions over bytes: no I/O, no locks, no clock.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace lumivar::core::client {

// First byte of every session datagram.
inline constexpr std::uint8_t kInputDatagram = 0xC8;
inline constexpr std::uint8_t kAudioDatagram = 0xC9;
inline constexpr std::uint8_t kRumbleDatagram = 0xCA;
inline constexpr std::uint8_t kMicDatagram = 0xCB;
inline constexpr std::uint8_t kGamepadExtraDatagram = 0xCC;
inline constexpr std::uint8_t kHidOutputDatagram = 0xCD;
inline constexpr std::uint8_t kHostAuxDatagram = 0xCE;

inline constexpr std::size_t kInputDatagramBytes = 18;
inline constexpr std::size_t kMicHeaderBytes = 13;
inline constexpr std::size_t kAudioHeaderBytes = 13;
inline constexpr std::size_t kRumbleMinBytes = 7;
inline constexpr std::size_t kHostAuxMinBytes = 29;

// The kinds this client produces. The field holds any value 0..11 and is
// sent as it stands; 2 and 9..11 have no name here.
enum class InputKind : std::uint8_t {
  KeyDown = 0,
  KeyUp = 1,
  MouseMoveAbs = 3,
  ButtonDown = 4,
  ButtonUp = 5,
  Scroll = 6,
  GamepadButton = 7,
  GamepadAxis = 8,
};

struct InputEvent {
  InputKind kind = InputKind::KeyDown;
  std::uint32_t code = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t aux = 0;
  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

struct MicPacket {
  std::uint64_t timestamp_ns = 0;  // client wall clock of the frame
  std::uint32_t seq = 0;
  std::vector<std::uint8_t> opus;
  friend bool operator==(const MicPacket&, const MicPacket&) = default;
};

struct Touchpad {
  std::uint8_t pad = 0;
  std::uint8_t finger = 0;
  bool down = false;
  std::uint16_t x = 0;  // 0..65535 across the pad
  std::uint16_t y = 0;
  friend bool operator==(const Touchpad&, const Touchpad&) = default;
};

struct Motion {
  std::uint8_t pad = 0;
  std::array<std::int16_t, 3> gyro{};   // 1/20 degree per second
  std::array<std::int16_t, 3> accel{};  // 1/10000 g
  friend bool operator==(const Motion&, const Motion&) = default;
};

using GamepadExtra = std::variant<Touchpad, Motion>;

struct AudioPacket {
  std::uint32_t seq = 0;
  std::uint64_t timestamp_ns = 0;  // host time stamp
  std::vector<std::uint8_t> opus;  // may be empty
  friend bool operator==(const AudioPacket&, const AudioPacket&) = default;
};

struct Rumble {
  std::uint16_t pad = 0;
  std::uint16_t low = 0;   // low-frequency motor
  std::uint16_t high = 0;  // high-frequency motor
  friend bool operator==(const Rumble&, const Rumble&) = default;
};

struct Lightbar {
  std::uint8_t pad = 0;
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Lightbar&, const Lightbar&) = default;
};

struct PlayerLeds {
  std::uint8_t pad = 0;
  std::uint8_t bits = 0;
  friend bool operator==(const PlayerLeds&, const PlayerLeds&) = default;
};

struct TriggerEffect {
  std::uint8_t pad = 0;
  std::uint8_t side = 0;
  std::vector<std::uint8_t> params;
  friend bool operator==(const TriggerEffect&, const TriggerEffect&) = default;
};

using HidOutput = std::variant<Lightbar, PlayerLeds, TriggerEffect>;

// Nine values in datagram order, bit patterns as read; nothing in the
// client interprets them.
struct HostAux {
  std::array<std::uint16_t, 2> head{};
  std::array<std::uint32_t, 5> words{};
  std::array<std::uint16_t, 2> tail{};
  friend bool operator==(const HostAux&, const HostAux&) = default;
};

// Feedback subtypes (byte 1 of a 0xCD datagram) and controller-extras
// subtypes (byte 1 of a 0xCC datagram).
inline constexpr std::uint8_t kHidLightbar = 1;
inline constexpr std::uint8_t kHidPlayerLeds = 2;
inline constexpr std::uint8_t kHidTriggerEffect = 3;
inline constexpr std::uint8_t kExtraTouch = 1;
inline constexpr std::uint8_t kExtraMotion = 2;

std::array<std::uint8_t, kInputDatagramBytes> encode_input_event(const InputEvent& event);
std::vector<std::uint8_t> encode_mic_packet(const MicPacket& packet);
// 9 bytes for a touch sample, 15 for a motion sample.
std::vector<std::uint8_t> encode_gamepad_extra(const GamepadExtra& extra);

// What one host datagram yields; nullopt for anything the client ignores
// (empty, too short, unknown type or feedback subtype, client-direction types).
using HostRecord = std::variant<AudioPacket, Rumble, HidOutput, HostAux>;
std::optional<HostRecord> parse_host_datagram(std::span<const std::uint8_t> datagram);

}  // namespace lumivar::core::client
