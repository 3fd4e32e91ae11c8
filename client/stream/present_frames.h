#pragma once
// Each decoded picture of a session becomes one texture on the page's
// picture: a GDK memory texture that takes over the software decoder's
// RGBA bytes, or a GDK dmabuf texture over the hardware decoder's surface
// (no copy), which GDK releases back to the decoder when it is done.

#include <memory>

#include <adwaita.h>

#include "client/gtk/object_ptr.h"
#include "client/gtk/task.h"
#include "client/video/decoded_frame.h"
#include "core/support/queue.h"

namespace lumivar::client::stream {

struct ColorStateUnref {
  void operator()(GdkColorState* state) const { gdk_color_state_unref(state); }
};
using ColorStatePtr = std::unique_ptr<GdkColorState, ColorStateUnref>;

// BT.709 limited-range video (CICP 1/1/1, narrow), the colour state of the
// hardware decoder's surfaces; null when GDK refuses it (GTK 4.18 builds no
// narrow-range CICP state), and dmabuf textures then get none, which lets
// GDK choose by their format.
ColorStatePtr make_dmabuf_color_state();

// Puts one picture on `picture`. A dmabuf that GDK cannot import logs WARN
// "dmabuf texture import failed", frees the frame at once and leaves the
// previous picture.
void present_frame(GtkPicture* picture, video::DecodedFrame frame, GdkColorState* dmabuf_color_state);

// Spawns the page's presenter on the main loop: every picture from
// `frame_rx` in arrival order, as soon as the loop runs it (no pacing). It
// ends when the session has closed the queue and it is empty, or at the
// first picture after the page's picture is gone (that picture is freed
// and the queue closed).
gtk::TaskHandle spawn_present_frames(core::Receiver<video::DecodedFrame> frame_rx, gtk::WeakPtr<GtkPicture> picture,
                                     ColorStatePtr dmabuf_color_state);

}  // namespace lumivar::client::stream
