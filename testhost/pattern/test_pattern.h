#pragma once
// The test host's moving picture: smooth gradients that drift, a square
// that travels across, and the frame number drawn as a two-row bar code
// (the bits, then their complement) in the top-left corner. Any frame
// number can be rendered again, so a test can compare what a client
// decoded with what the host encoded.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lumivar::testhost::pattern {

// 8-bit RGBA, rows of width * 4 bytes.
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// Planar 4:2:0, BT.709 limited range, as the encoder takes it.
struct Yuv420 {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t chroma_width = 0;
  std::uint32_t chroma_height = 0;
  std::vector<std::uint8_t> y, u, v;
};

// The bar code needs at least 36 cells across: width >= 72, height >= 48.
Picture render(std::uint32_t frame_number, std::uint32_t width, std::uint32_t height);

Yuv420 to_yuv420(const Picture& picture);

// The frame number in a decoded picture (RGBA rows of `stride` bytes);
// none when the bar code does not read cleanly (a damaged picture).
std::optional<std::uint32_t> read_frame_number(std::span<const std::uint8_t> rgba, std::size_t stride,
                                               std::uint32_t width, std::uint32_t height);

}  // namespace lumivar::testhost::pattern
