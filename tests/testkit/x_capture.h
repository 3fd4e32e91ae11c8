#pragma once
// A picture of a window as the X server shows it (what an outside
// screenshot tool takes), written as PNG.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace lumivar::testkit {

struct Capture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // 3 bytes a pixel, rows top to bottom
  // How many distinct colours it holds (a blank window has one or two).
  std::size_t colours() const;
};

// The window's pixels on `display` (":N"); empty when it cannot be read.
Capture capture_window(const std::string& display, unsigned long window);
bool save_png(const Capture& capture, const std::filesystem::path& path);

}  // namespace lumivar::testkit
