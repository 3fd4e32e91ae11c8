/*
 * Loads encoded test streams and scores decoded pictures against their source, where a missing
 * stream ends the whole test binary rather than one test.
 */
#include "tests/testkit/video_testkit.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "testhost/video/access_units.h"

namespace lumivar::testkit {

std::string hevc_fixture_path(std::string_view name) {
  return std::string(LUMIVAR_HEVC_FIXTURE_DIR) + "/pattern_" + std::string(name) + ".h265";
}

std::vector<std::vector<std::uint8_t>> hevc_fixture(std::string_view name) {
  auto units = testhost::video::read_access_units(hevc_fixture_path(name));
  if (!units) {
    std::fprintf(stderr, "video testkit: %s\n", units.error().c_str());
    std::abort();
  }
  return std::move(*units);
}

double psnr(const testhost::pattern::Picture& source, std::span<const std::uint8_t> rgba, std::size_t stride) {
  std::uint64_t squared = 0;
  for (std::uint32_t y = 0; y < source.height; ++y) {
    const std::uint8_t* a = source.rgba.data() + std::size_t{y} * source.width * 4;
    const std::uint8_t* b = rgba.data() + std::size_t{y} * stride;
    for (std::uint32_t x = 0; x < source.width * 4; ++x) {
      // Every fourth byte is alpha and does not count.
      if (x % 4 == 3) continue;
      const int d = int{a[x]} - int{b[x]};
      // A 64-bit sum is needed: a 1920x1080 picture can reach about 4.0e11.
      squared += static_cast<std::uint64_t>(d * d);
    }
  }
  if (squared == 0) return std::numeric_limits<double>::infinity();
  // Three colour samples per pixel. If each differs by 5, the mean is 25 and the result is 10 *
  // log10(65025 / 25), about 34.15 dB.
  const double mse = static_cast<double>(squared) / (3.0 * source.width * source.height);
  return 10 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace lumivar::testkit
