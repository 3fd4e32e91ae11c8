#pragma once
// The stream page's widgets: the picture (letterboxed, inside a graphics
// offload on black), the statistics line and the two hints over it, under
// a header bar with the fullscreen button.

#include <cstdint>
#include <string>

#include <adwaita.h>

#include "client/gtk/object_ptr.h"

namespace lumivar::client::stream {

inline constexpr const char* kStreamPageTag = "stream";
inline constexpr const char* kHostsPageTag = "hosts";
inline constexpr const char* kCaptureHintText = "Click the stream to capture input \u00b7 Ctrl+Alt+Shift+Q releases";
inline constexpr const char* kFullscreenHintText =
    "F11  \u00b7  L1 + R1 + Start + Select  \u2014  exit fullscreen";

struct StreamPage {
  gtk::ObjectPtr<AdwNavigationPage> page;
  gtk::ObjectPtr<AdwToolbarView> toolbar;
  gtk::ObjectPtr<GtkButton> fullscreen_button;
  gtk::ObjectPtr<GtkOverlay> stream_widget;  // takes the input and the cursor
  gtk::ObjectPtr<GtkPicture> picture;
  gtk::ObjectPtr<GtkLabel> stats_label;
  gtk::ObjectPtr<GtkLabel> capture_hint;
  gtk::ObjectPtr<GtkLabel> fullscreen_hint;
};

// "{name} · {width}×{height}@{refresh}".
std::string stream_page_title(const std::string& host_name, std::uint32_t width, std::uint32_t height,
                              std::uint32_t refresh_hz);

// The widgets in their nesting, tagged "stream"; no handlers yet.
StreamPage build_stream_page(const std::string& title);

}  // namespace lumivar::client::stream
