/*
 * Builds effect blocks that each carry one change. Every function starts from a zeroed block, sets
 * the enable bit for its own feature and fills that feature's bytes, leaving the other enable bits
 * clear.
 */
#include "client/gamepad/dualsense_effects.h"

#include <algorithm>

namespace lumivar::client::gamepad {
namespace {

// Offsets into the block.
constexpr std::size_t kEnableFlags1 = 0;
constexpr std::size_t kEnableFlags2 = 1;
constexpr std::size_t kRightTriggerParams = 10;
constexpr std::size_t kLeftTriggerParams = 21;
constexpr std::size_t kPlayerLeds = 43;
// Green and blue follow at 45 and 46, the last byte of the 47-byte block.
constexpr std::size_t kLightbarRed = 44;

// Enable bits.
constexpr std::uint8_t kEnableRightTrigger = 0x04;  // flags 1
constexpr std::uint8_t kEnableLeftTrigger = 0x08;   // flags 1
constexpr std::uint8_t kEnableLightbar = 0x04;      // flags 2
constexpr std::uint8_t kEnablePlayerLeds = 0x10;    // flags 2

constexpr std::uint8_t kPlayerLedMask = 0x1F;

}  // namespace

EffectsBlock lightbar_effects(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  EffectsBlock block{};
  block[kEnableFlags2] = kEnableLightbar;
  block[kLightbarRed] = r;
  block[kLightbarRed + 1] = g;
  block[kLightbarRed + 2] = b;
  return block;
}

EffectsBlock player_leds_effects(std::uint8_t bits) {
  EffectsBlock block{};
  block[kEnableFlags2] = kEnablePlayerLeds;
  block[kPlayerLeds] = bits & kPlayerLedMask;
  return block;
}

EffectsBlock trigger_effects(std::uint8_t side, std::span<const std::uint8_t> params) {
  EffectsBlock block{};
  const bool right = side == kRightTrigger;
  block[kEnableFlags1] = right ? kEnableRightTrigger : kEnableLeftTrigger;
  const std::size_t at = right ? kRightTriggerParams : kLeftTriggerParams;
  // The cut keeps a long right-hand list (bytes 10 to 20) out of the left trigger's set at 21. A
  // shorter list leaves zeros: three bytes for the left side fill 21 to 23, and 24 to 31 stay 0.
  const std::size_t n = std::min(params.size(), kTriggerParamBytes);
  std::copy_n(params.begin(), n, block.begin() + static_cast<std::ptrdiff_t>(at));
  return block;
}

}  // namespace lumivar::client::gamepad
