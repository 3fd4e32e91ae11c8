#include "tests/testkit/stream_shot.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include <gtk/gtk.h>

#include "client/gtk/object_ptr.h"

namespace lumivar::testkit {

using testhost::pattern::Picture;

namespace {

const std::uint8_t* pixel(const Picture& p, std::uint32_t x, std::uint32_t y) {
  return p.rgba.data() + (std::size_t{y} * p.width + x) * 4;
}

bool black(const Picture& p, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* px = pixel(p, x, y);
  return px[0] < 12 && px[1] < 12 && px[2] < 12;
}

constexpr std::uint32_t kMinBar = 4;

// Along one line of the shot (a column when `vertical`), the span between
// the first black run from the start and the first black run from the end:
// [begin, end) of what lies between the bars. `at` is the line's position.
struct Span {
  std::uint32_t begin = 0, end = 0;
  std::uint32_t bar_before = 0, bar_after = 0;  // a row or column inside each bar
};

std::optional<Span> between_bars(const Picture& p, bool vertical, std::uint32_t at) {
  const std::uint32_t length = vertical ? p.height : p.width;
  const auto is_black = [&](std::uint32_t i) { return vertical ? black(p, at, i) : black(p, i, at); };
  // Past the window's header bar or border (whose text may hold a few dark
  // pixels): a bar is a black run of some thickness.
  std::uint32_t i = 0, bar_start = 0;
  for (;;) {
    while (i < length && !is_black(i)) ++i;
    bar_start = i;
    while (i < length && is_black(i)) ++i;
    if (i >= length) return std::nullopt;
    if (i - bar_start >= kMinBar) break;
  }
  Span s;
  s.begin = i;
  s.bar_before = (bar_start + i) / 2;
  std::uint32_t j = length, bar_end = length;
  for (;;) {
    while (j > s.begin && !is_black(j - 1)) --j;
    bar_end = j;
    while (j > s.begin && is_black(j - 1)) --j;
    if (j <= s.begin) return std::nullopt;
    if (bar_end - j >= kMinBar) break;
  }
  s.end = j;
  s.bar_after = (j + bar_end) / 2;
  return s;
}

// The extent of the black run through (x, y) along the other direction.
std::optional<Span> bar_extent(const Picture& p, bool vertical, std::uint32_t x, std::uint32_t y) {
  if (!black(p, x, y)) return std::nullopt;
  Span s;
  if (vertical) {
    std::uint32_t a = y, b = y;
    while (a > 0 && black(p, x, a - 1)) --a;
    while (b + 1 < p.height && black(p, x, b + 1)) ++b;
    s.begin = a;
    s.end = b + 1;
  } else {
    std::uint32_t a = x, b = x;
    while (a > 0 && black(p, a - 1, y)) --a;
    while (b + 1 < p.width && black(p, b + 1, y)) ++b;
    s.begin = a;
    s.end = b + 1;
  }
  return s;
}

}  // namespace

std::optional<Picture> load_png(const std::filesystem::path& file) {
  GError* error = nullptr;
  const auto texture = client::gtk::adopt(gdk_texture_new_from_filename(file.c_str(), &error));
  if (!texture) {
    g_clear_error(&error);
    return std::nullopt;
  }
  Picture p;
  p.width = static_cast<std::uint32_t>(gdk_texture_get_width(texture.get()));
  p.height = static_cast<std::uint32_t>(gdk_texture_get_height(texture.get()));
  p.rgba.resize(std::size_t{p.width} * p.height * 4);
  GdkTextureDownloader* downloader = gdk_texture_downloader_new(texture.get());
  gdk_texture_downloader_set_format(downloader, GDK_MEMORY_R8G8B8A8);
  gdk_texture_downloader_download_into(downloader, p.rgba.data(), std::size_t{p.width} * 4);
  gdk_texture_downloader_free(downloader);
  return p;
}

std::optional<PictureRect> find_letterboxed_picture(const Picture& shot) {
  if (shot.width < 16 || shot.height < 16) return std::nullopt;
  // Bars above and below: the picture's rows lie between them along the
  // middle column, its columns are those the lower bar spans (the upper one
  // carries the statistics line).
  if (const auto rows = between_bars(shot, true, shot.width / 2)) {
    if (const auto columns = bar_extent(shot, false, shot.width / 2, rows->bar_after)) {
      return PictureRect{columns->begin, rows->begin, columns->end - columns->begin, rows->end - rows->begin};
    }
  }
  // Bars left and right: the same along the middle row, the right bar's height.
  if (const auto columns = between_bars(shot, false, shot.height / 2)) {
    if (const auto rows = bar_extent(shot, true, columns->bar_after, shot.height / 2)) {
      return PictureRect{columns->begin, rows->begin, columns->end - columns->begin, rows->end - rows->begin};
    }
  }
  return std::nullopt;
}

Picture scaled_crop(const Picture& shot, PictureRect rect, std::uint32_t width, std::uint32_t height) {
  Picture out;
  out.width = width;
  out.height = height;
  out.rgba.resize(std::size_t{width} * height * 4);
  const double sx = static_cast<double>(rect.width) / width;
  const double sy = static_cast<double>(rect.height) / height;
  for (std::uint32_t y = 0; y < height; ++y) {
    const double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, rect.height - 1.0);
    const auto y0 = static_cast<std::uint32_t>(fy);
    const std::uint32_t y1 = std::min(y0 + 1, rect.height - 1);
    const double wy = fy - y0;
    for (std::uint32_t x = 0; x < width; ++x) {
      const double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, rect.width - 1.0);
      const auto x0 = static_cast<std::uint32_t>(fx);
      const std::uint32_t x1 = std::min(x0 + 1, rect.width - 1);
      const double wx = fx - x0;
      const std::uint8_t* a = pixel(shot, rect.x + x0, rect.y + y0);
      const std::uint8_t* b = pixel(shot, rect.x + x1, rect.y + y0);
      const std::uint8_t* c = pixel(shot, rect.x + x0, rect.y + y1);
      const std::uint8_t* d = pixel(shot, rect.x + x1, rect.y + y1);
      std::uint8_t* o = out.rgba.data() + (std::size_t{y} * width + x) * 4;
      for (int k = 0; k < 4; ++k) {
        const double v = (a[k] * (1 - wx) + b[k] * wx) * (1 - wy) + (c[k] * (1 - wx) + d[k] * wx) * wy;
        o[k] = static_cast<std::uint8_t>(std::lround(v));
      }
    }
  }
  return out;
}

}  // namespace lumivar::testkit
