/*
 * Draws a picture from nothing but a frame number and a size, converts it to planar YUV, and
 * recovers the number from a decoded copy. render paints back to front, gradients, square, then
 * bar code, so nothing covers the code. render and read_frame_number share no state: they agree
 * through cell_size, kBits and the cell positions, so a change to that layout must be made in
 * both. A picture has to be read at the size it was rendered at, because the cell edge is derived
 * from width and height.
 */
#include "testhost/pattern/test_pattern.h"

#include <algorithm>
#include <cmath>

namespace lumivar::testhost::pattern {
namespace {

constexpr std::uint32_t kBits = 32;
constexpr double kRed = 0.2126;   // BT.709
constexpr double kBlue = 0.0722;
constexpr double kGreen = 1.0 - kRed - kBlue;

// The bar code's cell edge: even, so that cells sit on whole chroma samples.
std::uint32_t cell_size(std::uint32_t width, std::uint32_t height) {
  // At 1280x720 this is min(35, 30) = 30; at 1920x1080 it is min(53, 45) = 45, which the mask
  // lowers to 44. The floor of 2 covers small pictures where the masked value would be 0.
  return std::max<std::uint32_t>(2, std::min(width / (kBits + 4), height / 24) & ~1u);
}

// A triangle wave over `period` pixels, 0..1: smooth enough to encode
// well, and moving with the frame number.
double triangle(std::uint64_t position, std::uint64_t period) {
  // The period is a divisor and must not be zero. Phase 0 gives 1, phase 0.5 gives 0, and the wave
  // climbs back towards 1.
  const double phase = static_cast<double>(position % period) / static_cast<double>(period);
  return std::abs(phase * 2 - 1);
}

std::uint8_t level(double value) { return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L)); }

// Clips at the right and bottom edges, so a rectangle may reach past the picture.
void fill(Picture& p, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, std::uint8_t r,
          std::uint8_t g, std::uint8_t b) {
  for (std::uint32_t y = y0; y < std::min(y0 + h, p.height); ++y) {
    std::uint8_t* row = p.rgba.data() + std::size_t{y} * p.width * 4;
    for (std::uint32_t x = x0; x < std::min(x0 + w, p.width); ++x) {
      row[x * 4 + 0] = r;
      row[x * 4 + 1] = g;
      row[x * 4 + 2] = b;
      row[x * 4 + 3] = 255;
    }
  }
}

double luma(const std::uint8_t* pixel) { return kRed * pixel[0] + kGreen * pixel[1] + kBlue * pixel[2]; }

}  // namespace

Picture render(std::uint32_t n, std::uint32_t width, std::uint32_t height) {
  Picture p{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  // Widened to 64 bits so that 6 * frame and frame * 8 cannot wrap for large frame numbers.
  const std::uint64_t frame = n;
  // One period per row and column of each channel, precomputed.
  std::vector<std::uint8_t> red(width), blue(width), green(height);
  for (std::uint32_t x = 0; x < width; ++x) {
    red[x] = level(40 + 180 * triangle(x + 6 * frame, width));
    blue[x] = level(50 + 150 * triangle(x + 2 * frame + width / 3, width / 2 + 1));
  }
  for (std::uint32_t y = 0; y < height; ++y) green[y] = level(30 + 190 * triangle(y + 4 * frame, height));
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = p.rgba.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      row[x * 4 + 0] = red[x];
      row[x * 4 + 1] = green[y];
      row[x * 4 + 2] = blue[x];
      row[x * 4 + 3] = 255;
    }
  }
  // The travelling square, on even coordinates.
  const std::uint32_t side = std::max<std::uint32_t>(2, height / 5 & ~1u);
  const std::uint32_t span = width > side ? width - side : 1;
  // At 1280x720 the side is 144 and the span 1136, so frame 100 puts the square at x = 800 and
  // frame 142 brings it back to 0.
  const std::uint32_t x = static_cast<std::uint32_t>(frame * 8 % span) & ~1u;
  fill(p, x, (height - side) / 2 & ~1u, side, side, 235, 70, 40);

  // The bar code on a white margin.
  const std::uint32_t c = cell_size(width, height);
  fill(p, 0, 0, (kBits + 2) * c, 4 * c, 255, 255, 255);
  for (std::uint32_t bit = 0; bit < kBits; ++bit) {
    // The highest bit comes first; a one is black in the upper row and white in the lower.
    const bool one = (n >> (kBits - 1 - bit)) & 1u;
    const std::uint32_t cx = (bit + 1) * c;
    fill(p, cx, c, c, c, one ? 0 : 255, one ? 0 : 255, one ? 0 : 255);
    fill(p, cx, 2 * c, c, c, one ? 255 : 0, one ? 255 : 0, one ? 255 : 0);
  }
  return p;
}

Yuv420 to_yuv420(const Picture& p) {
  Yuv420 out;
  out.width = p.width;
  out.height = p.height;
  out.chroma_width = (p.width + 1) / 2;
  out.chroma_height = (p.height + 1) / 2;
  out.y.resize(std::size_t{p.width} * p.height);
  out.u.resize(std::size_t{out.chroma_width} * out.chroma_height);
  out.v.resize(out.u.size());
  // BT.709 limited range in 16.16 fixed point: every picture of a live
  // stream goes through here.
  constexpr double kScaleY = 219.0 / 255 * 65536;
  constexpr double kScaleB = 224.0 / 255 / (2 * (1 - kBlue)) * 65536;
  constexpr double kScaleR = 224.0 / 255 / (2 * (1 - kRed)) * 65536;
  // The cast truncates towards zero, so half is added or subtracted by sign to round to nearest.
  constexpr auto fixed = [](double v) { return static_cast<std::int64_t>(v < 0 ? v - 0.5 : v + 0.5); };
  constexpr std::int64_t yr = fixed(kScaleY * kRed), yg = fixed(kScaleY * kGreen), yb = fixed(kScaleY * kBlue);
  constexpr std::int64_t ur = fixed(-kScaleB * kRed), ug = fixed(-kScaleB * kGreen), ub = fixed(kScaleB * (1 - kBlue));
  constexpr std::int64_t vr = fixed(kScaleR * (1 - kRed)), vg = fixed(-kScaleR * kGreen), vb = fixed(-kScaleR * kBlue);
  constexpr std::int64_t kHalf = 1 << 15;
  const auto narrow = [](std::int64_t v) { return static_cast<std::uint8_t>(std::clamp<std::int64_t>(v, 0, 255)); };
  for (std::uint32_t y = 0; y < p.height; ++y) {
    const std::uint8_t* px = p.rgba.data() + std::size_t{y} * p.width * 4;
    std::uint8_t* row = out.y.data() + std::size_t{y} * p.width;
    for (std::uint32_t x = 0; x < p.width; ++x, px += 4) {
      // White sums to 219 after the shift and gives 235; black gives 16.
      row[x] = narrow(16 + ((yr * px[0] + yg * px[1] + yb * px[2] + kHalf) >> 16));
    }
  }
  for (std::uint32_t cy = 0; cy < out.chroma_height; ++cy) {
    for (std::uint32_t cx = 0; cx < out.chroma_width; ++cx) {
      std::int64_t r = 0, g = 0, b = 0, count = 0;
      for (std::uint32_t y = cy * 2; y < std::min(cy * 2 + 2, p.height); ++y) {
        for (std::uint32_t x = cx * 2; x < std::min(cx * 2 + 2, p.width); ++x) {
          const std::uint8_t* px = p.rgba.data() + (std::size_t{y} * p.width + x) * 4;
          r += px[0];
          g += px[1];
          b += px[2];
          ++count;
        }
      }
      const std::size_t i = std::size_t{cy} * out.chroma_width + cx;
      // The half is scaled by count because the sum is divided by count before the shift. Count is
      // 4 inside the picture and 2 or 1 at an odd edge or corner.
      const std::int64_t round = kHalf * count;
      out.u[i] = narrow(128 + ((ur * r + ug * g + ub * b + round) / count >> 16));
      out.v[i] = narrow(128 + ((vr * r + vg * g + vb * b + round) / count >> 16));
    }
  }
  return out;
}

std::optional<std::uint32_t> read_frame_number(std::span<const std::uint8_t> rgba, std::size_t stride,
                                               std::uint32_t width, std::uint32_t height) {
  const std::uint32_t c = cell_size(width, height);
  if ((kBits + 2) * c > width || 4 * c > height || rgba.size() < stride * height) return std::nullopt;
  // The mean luma of a cell's middle half.
  const auto cell_luma = [&](std::uint32_t x0, std::uint32_t y0) {
    double sum = 0;
    int count = 0;
    // Skipping a quarter on each side keeps blurred cell edges out of the mean: with c = 30,
    // pixels 7 to 22 are read.
    for (std::uint32_t y = y0 + c / 4; y < y0 + c - c / 4; ++y) {
      for (std::uint32_t x = x0 + c / 4; x < x0 + c - c / 4; ++x) {
        sum += luma(rgba.data() + y * stride + std::size_t{x} * 4);
        ++count;
      }
    }
    return count == 0 ? 0.0 : sum / count;
  };
  std::uint32_t n = 0;
  for (std::uint32_t bit = 0; bit < kBits; ++bit) {
    const std::uint32_t cx = (bit + 1) * c;
    const double code = cell_luma(cx, c);
    const double complement = cell_luma(cx, 2 * c);
    // A clean cell is near black or white, and its complement the opposite.
    const bool one = code < 64 && complement > 192;
    const bool zero = code > 192 && complement < 64;
    // One unclear cell rejects the whole number, so a wrong number is not pieced together from a
    // damaged code.
    if (!one && !zero) return std::nullopt;
    n = n << 1 | (one ? 1u : 0u);
  }
  return n;
}

}  // namespace lumivar::testhost::pattern
