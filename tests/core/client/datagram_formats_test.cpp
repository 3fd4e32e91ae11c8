/*
 * Checks the datagram formats byte by byte, with the first byte as the type. Input events,
 * microphone packets and controller extras are encoded from structs and compared with literal
 * bytes. Host datagrams go the other way through parse_host_datagram, which yields a record or
 * nullopt. The tables put lengths on either side of the minimum for several types, so a changed
 * header size shows up as a failing row.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/client/datagram_formats.h"

namespace lumivar::core::client {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct InputCase {
  std::string name;
  InputEvent event;
  Bytes wire;
};

TEST(DatagramFormats, InputEventsAreEighteenLittleEndianBytes) {
  // Offsets are type 0, kind 1, code 2, two signed values at 6 and 10, and aux at 14. The signed
  // values are 32 bits wide, so -32768 goes out as 00 80 FF FF. In the absolute move, aux is 1920
  // in the high half and 1080 in the low, 0x07800438, which gives 38 04 80 07.
  const std::vector<InputCase> cases = {
      {"key down A", {InputKind::KeyDown, 0x41, 0, 0, 0},
       {0xC8, 0x00, 0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"horizontal scroll +120", {InputKind::Scroll, 1, 120, 0, 0},
       {0xC8, 0x06, 0x01, 0, 0, 0, 0x78, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"absolute move, negative column, mode in aux", {InputKind::MouseMoveAbs, 0, -2, 1079, (1920u << 16) | 1080u},
       {0xC8, 0x03, 0, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0x37, 0x04, 0, 0, 0x38, 0x04, 0x80, 0x07}},
      {"axis at minimum", {InputKind::GamepadAxis, 1, -32768, 0, 0},
       {0xC8, 0x08, 0x01, 0, 0, 0, 0x00, 0x80, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"unnamed kind 11 goes out as it stands", {static_cast<InputKind>(11), 0xAABBCCDD, 0, 0, 0xFFFFFFFF},
       {0xC8, 0x0B, 0xDD, 0xCC, 0xBB, 0xAA, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    const auto wire = encode_input_event(c.event);
    EXPECT_EQ(Bytes(wire.begin(), wire.end()), c.wire) << c.name;
  }
}

TEST(DatagramFormats, MicrophoneAndControllerExtras) {
  const MicPacket mic{0x0102030405060708ull, 7, {0xAA, 0xBB}};
  // The wire order differs from the struct order: the 32-bit 7 comes before the 64-bit value that
  // the initializer lists first. The header is 1 + 4 + 8 = 13 bytes, the whole size when the
  // payload is empty.
  EXPECT_EQ(encode_mic_packet(mic), (Bytes{0xCB, 7, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0xAA, 0xBB}));
  EXPECT_EQ(encode_mic_packet(MicPacket{0, 1, {}}).size(), 13u);

  // Finger 1 lifted at (65535, 0) on pad 0.
  EXPECT_EQ(encode_gamepad_extra(Touchpad{0, 1, false, 65535, 0}), (Bytes{0xCC, 1, 0, 1, 0, 0xFF, 0xFF, 0, 0}));
  // Unequal bytes within each coordinate reveal a swapped byte order, which 65535 and 0 above
  // cannot do.
  EXPECT_EQ(encode_gamepad_extra(Touchpad{0, 0, true, 0x1234, 0x5678}),
            (Bytes{0xCC, 1, 0, 0, 1, 0x34, 0x12, 0x78, 0x56}));
  // Six signed 16-bit values follow the subtype and the pad. For example, -10000 is 0xD8F0 and
  // goes out as F0 D8.
  EXPECT_EQ(encode_gamepad_extra(Motion{0, {1, -1, 300}, {-10000, 0, 10000}}),
            (Bytes{0xCC, 2, 0, 1, 0, 0xFF, 0xFF, 0x2C, 0x01, 0xF0, 0xD8, 0, 0, 0x10, 0x27}));
}

// An expected value of nullopt means that the datagram is ignored.
struct HostCase {
  std::string name;
  Bytes wire;
  std::optional<HostRecord> expected;
};

TEST(DatagramFormats, HostDatagramsParseOrAreIgnored) {
  Bytes aux(29);
  aux[0] = 0xCE;
  // Each byte holds its own offset, so a field read from the wrong place gives a visibly wrong
  // number. The sizes add up to 1 + 2*2 + 5*4 + 2*2 = 29.
  for (std::size_t i = 1; i < aux.size(); ++i) aux[i] = static_cast<std::uint8_t>(i);
  Bytes aux_long = aux;
  aux_long.push_back(0x99);
  const HostAux aux_record{{0x0201, 0x0403},
                           {0x08070605, 0x0C0B0A09, 0x100F0E0D, 0x14131211, 0x18171615},
                           {0x1A19, 0x1C1B}};

  // Fixed-size records tolerate trailing bytes, while sound and trigger effects take the rest of
  // the datagram as payload, so extra bytes there change the record. The types 0xC8, 0xCB and 0xCC
  // are what the client itself sends, and they are ignored when they come from the host even if
  // well formed.
  const std::vector<HostCase> cases = {
      {"empty", {}, std::nullopt},
      {"12-byte sound", {0xC9, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {"13-byte sound has no opus bytes", {0xC9, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0x80}, AudioPacket{1, 0x8000000000000002ull, {}}},
      {"sound keeps every byte from 13 on", {0xC9, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 9, 8, 7},
       AudioPacket{0xFFFFFFFF, 0, {9, 8, 7}}},
      {"6-byte rumble", {0xCA, 0, 0, 1, 0, 2}, std::nullopt},
      {"8-byte rumble reads bytes 1..7", {0xCA, 1, 0, 0x34, 0x12, 0xFF, 0xFF, 0x55}, Rumble{1, 0x1234, 0xFFFF}},
      {"1-byte feedback", {0xCD}, std::nullopt},
      {"5-byte lightbar", {0xCD, 1, 0, 10, 20}, std::nullopt},
      {"lightbar", {0xCD, 1, 0, 10, 20, 30, 99}, HidOutput{Lightbar{0, 10, 20, 30}}},
      {"3-byte player LEDs", {0xCD, 2, 0}, std::nullopt},
      {"player LEDs", {0xCD, 2, 1, 0x1F}, HidOutput{PlayerLeds{1, 0x1F}}},
      {"trigger effect without parameters", {0xCD, 3, 0, 1}, HidOutput{TriggerEffect{0, 1, {}}}},
      {"trigger effect keeps all parameters", {0xCD, 3, 0, 2, 0x21, 0xFF, 0}, HidOutput{TriggerEffect{0, 2, {0x21, 0xFF, 0}}}},
      {"feedback subtype 4", {0xCD, 4, 0, 0, 0, 0, 0}, std::nullopt},
      {"28-byte auxiliary", Bytes(aux.begin(), aux.end() - 1), std::nullopt},
      {"auxiliary", aux, aux_record},
      {"auxiliary ignores extra bytes", aux_long, aux_record},
      {"input type from the host", {0xC8, 0, 0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
      {"microphone type from the host", {0xCB, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, std::nullopt},
      {"controller extras from the host", {0xCC, 1, 0, 1, 0, 0xFF, 0xFF, 0, 0}, std::nullopt},
      {"unknown type", {0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_host_datagram(c.wire), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace lumivar::core::client
