/*
 * Fixed tables for the surround split and the speaker order, chosen by channel count. The returned
 * spans point at static arrays and stay valid for the whole run.
 */
#include "client/audio/sound_layout.h"

namespace lumivar::client::audio {
namespace {

constexpr std::array<std::uint8_t, 6> kMapping51{0, 1, 2, 3, 4, 5};
constexpr std::array<std::uint8_t, 8> kMapping71{0, 1, 2, 3, 4, 5, 6, 7};

constexpr std::array kStereo{Speaker::FL, Speaker::FR};
constexpr std::array kSurround51{Speaker::FL, Speaker::FR, Speaker::FC, Speaker::LFE, Speaker::RL, Speaker::RR};
constexpr std::array kSurround71{Speaker::FL, Speaker::FR, Speaker::FC, Speaker::LFE,
                                 Speaker::RL, Speaker::RR, Speaker::SL, Speaker::SR};

}  // namespace

std::optional<SurroundLayout> surround_layout(std::size_t channels) {
  switch (channels) {
    // Coupled streams decode to two channels and come first: 4 streams with 2 coupled give 2 * 2 +
    // 2 = 6 channels, pairing FL/FR and FC/LFE.
    case 6: return SurroundLayout{4, 2, kMapping51};
    case 8: return SurroundLayout{5, 3, kMapping71};
    default: return std::nullopt;
  }
}

std::span<const Speaker> speaker_positions(std::size_t channels) {
  switch (channels) {
    case 6: return kSurround51;
    case 8: return kSurround71;
    default: return kStereo;
  }
}

}  // namespace lumivar::client::audio
