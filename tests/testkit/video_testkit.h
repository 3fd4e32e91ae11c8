#pragma once
// Shared by the video and playback tests: the HEVC streams of the test
// pattern that the build encodes once, and the PSNR of a decoded picture
// against the host's source picture of the same frame number.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "testhost/pattern/test_pattern.h"

namespace lumivar::testkit {

// The streams, each frames 0..N-1 of the pattern at 30 fps with a keyframe
// every 30 pictures: "360p" (640x360, 30 frames), "720p" (1280x720, 60),
// "1080p" (1920x1080, 60).
std::string hevc_fixture_path(std::string_view name);
// Its access units; aborts the test binary when the build did not make it.
std::vector<std::vector<std::uint8_t>> hevc_fixture(std::string_view name);

// Over R, G and B of an RGBA picture with rows of `stride` bytes; +inf when
// the two are equal.
double psnr(const testhost::pattern::Picture& source, std::span<const std::uint8_t> rgba, std::size_t stride);

}  // namespace lumivar::testkit
