/*
 * Copies a window's pixels over a short-lived X connection of its own into tightly packed RGB
 * bytes, which can then be counted by colour or written as PNG. A failed connection, a window that
 * is not viewable or a failed image fetch leaves the Capture at zero size, and save_png answers
 * false for that.
 */
#include "tests/testkit/x_capture.h"

#include <set>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

namespace lumivar::testkit {

std::size_t Capture::colours() const {
  std::set<std::uint32_t> seen;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    // Packs a pixel into one key: bytes 0x12, 0x34, 0x56 become 0x123456.
    seen.insert(std::uint32_t{rgb[i]} << 16 | std::uint32_t{rgb[i + 1]} << 8 | rgb[i + 2]);
  }
  return seen.size();
}

Capture capture_window(const std::string& display, unsigned long window) {
  Capture out;
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return out;
  XWindowAttributes attributes;
  // XGetImage raises a BadMatch error on an unmapped window, so the map state is checked first.
  if (XGetWindowAttributes(d, window, &attributes) != 0 && attributes.map_state == IsViewable) {
    XImage* image = XGetImage(d, window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image != nullptr) {
      out.width = image->width;
      out.height = image->height;
      out.rgb.reserve(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 3);
      for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
          const unsigned long p = XGetPixel(image, x, y);
          // The shifts fit red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7: 0xFF8040
          // gives 255, 128, 64.
          out.rgb.push_back(static_cast<std::uint8_t>((p & image->red_mask) >> 16));
          out.rgb.push_back(static_cast<std::uint8_t>((p & image->green_mask) >> 8));
          out.rgb.push_back(static_cast<std::uint8_t>(p & image->blue_mask));
        }
      }
      XDestroyImage(image);
    }
  }
  XCloseDisplay(d);
  return out;
}

bool save_png(const Capture& capture, const std::filesystem::path& path) {
  if (capture.width <= 0 || capture.height <= 0) return false;
  // The pixbuf borrows the bytes of `capture` and has no destroy callback. The stride is width * 3
  // because rows have no padding.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(capture.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, capture.width,
                                               capture.height, capture.width * 3, nullptr, nullptr);
  if (pixbuf == nullptr) return false;
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr) != FALSE;
  if (error != nullptr) g_error_free(error);
  g_object_unref(pixbuf);
  return saved;
}

}  // namespace lumivar::testkit
