#pragma once
// Reading the stream page off a screenshot: where the letterboxed picture
// lies (between the black bars the page leaves around it), and that picture
// brought back to the stream's own size so that it can be compared with the
// host's source picture of the same frame number.

#include <cstdint>
#include <filesystem>
#include <optional>

#include "testhost/pattern/test_pattern.h"

namespace lumivar::testkit {

// A PNG file as 8-bit RGBA; none when it cannot be read.
std::optional<testhost::pattern::Picture> load_png(const std::filesystem::path& file);

struct PictureRect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// The picture inside black letterbox bars (above and below, or left and
// right); none when no such bars frame the middle of the shot.
std::optional<PictureRect> find_letterboxed_picture(const testhost::pattern::Picture& shot);

// The part of `shot` inside `rect`, scaled bilinearly to width x height.
testhost::pattern::Picture scaled_crop(const testhost::pattern::Picture& shot, PictureRect rect, std::uint32_t width,
                                       std::uint32_t height);

}  // namespace lumivar::testkit
