/*
 * Checks evdev_to_vk over the whole 16-bit code range against a table written out here, so a
 * missing, changed or extra mapping fails.
 */
#include <cstdint>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "client/stream/key_map.h"

namespace lumivar::client::stream {
namespace {

// Every evdev code the host has a virtual key for, and that key.
const std::map<std::uint16_t, std::uint8_t> kMapped = {
    {1, 0x1B},   {2, 0x31},   {3, 0x32},   {4, 0x33},   {5, 0x34},   {6, 0x35},   {7, 0x36},   {8, 0x37},
    {9, 0x38},   {10, 0x39},  {11, 0x30},  {12, 0xBD},  {13, 0xBB},  {14, 0x08},  {15, 0x09},  {16, 0x51},
    {17, 0x57},  {18, 0x45},  {19, 0x52},  {20, 0x54},  {21, 0x59},  {22, 0x55},  {23, 0x49},  {24, 0x4F},
    {25, 0x50},  {26, 0xDB},  {27, 0xDD},  {28, 0x0D},  {29, 0xA2},  {30, 0x41},  {31, 0x53},  {32, 0x44},
    {33, 0x46},  {34, 0x47},  {35, 0x48},  {36, 0x4A},  {37, 0x4B},  {38, 0x4C},  {39, 0xBA},  {40, 0xDE},
    {41, 0xC0},  {42, 0xA0},  {43, 0xDC},  {44, 0x5A},  {45, 0x58},  {46, 0x43},  {47, 0x56},  {48, 0x42},
    {49, 0x4E},  {50, 0x4D},  {51, 0xBC},  {52, 0xBE},  {53, 0xBF},  {54, 0xA1},  {55, 0x6A},  {56, 0xA4},
    {57, 0x20},  {58, 0x14},  {59, 0x70},  {60, 0x71},  {61, 0x72},  {62, 0x73},  {63, 0x74},  {64, 0x75},
    {65, 0x76},  {66, 0x77},  {67, 0x78},  {68, 0x79},  {69, 0x90},  {70, 0x91},  {71, 0x67},  {72, 0x68},
    {73, 0x69},  {74, 0x6D},  {75, 0x64},  {76, 0x65},  {77, 0x66},  {78, 0x6B},  {79, 0x61},  {80, 0x62},
    {81, 0x63},  {82, 0x60},  {83, 0x6E},  {86, 0xE2},  {87, 0x7A},  {88, 0x7B},  {96, 0x6C},  {97, 0xA3},
    {98, 0x6F},  {99, 0x2C},  {100, 0xA5}, {102, 0x24}, {103, 0x26}, {104, 0x21}, {105, 0x25}, {106, 0x27},
    {107, 0x23}, {108, 0x28}, {109, 0x22}, {110, 0x2D}, {111, 0x2E}, {119, 0x13}, {125, 0x5B}, {126, 0x5C},
    {127, 0x5D},
};

TEST(EvdevToVk, EveryCodeOfTheTableAndNothingElse) {
  // std::map silently drops a repeated key, so the size catches a code listed twice as well as a
  // lost row: 83 codes from 1 to 83, then 3, 5, 10, 1 and 3 in the later groups make 105.
  ASSERT_EQ(kMapped.size(), 105u);
  // The counter is wider than the code: a 16-bit one would wrap from 0xFFFF to 0 and the loop
  // would not end.
  for (std::uint32_t code = 0; code <= 0xFFFF; ++code) {
    const auto evdev = static_cast<std::uint16_t>(code);
    const auto it = kMapped.find(evdev);
    // Codes without a row, such as 84 and 85, must give an empty optional and not a key of 0.
    const std::optional<std::uint8_t> expected =
        it == kMapped.end() ? std::nullopt : std::optional<std::uint8_t>(it->second);
    ASSERT_EQ(evdev_to_vk(evdev), expected) << "evdev " << code;
  }
}

}  // namespace
}  // namespace lumivar::client::stream
