/*
 * Takes decoded frames off a queue on the main loop and shows each as a texture in a GtkPicture.
 * RGBA frames become memory textures and dmabuf frames imported ones; either way the pixels must
 * outlive the texture, so their release is tied to it. When an import fails, this code has to
 * release the frame itself.
 */
#include "client/stream/present_frames.h"

#include <string>
#include <utility>

#include "client/gtk/main_loop_receiver.h"
#include "core/support/log.h"

namespace lumivar::client::stream {

namespace {

constexpr std::string_view kLog = "lumivar_client::ui_stream";
// GDK takes at most this many planes per dmabuf.
constexpr std::size_t kMaxDmabufPlanes = 4;

// Consumes the caller's reference. The picture takes its own, so the texture survives the unref
// and is let go once a later one replaces it and nothing else uses it.
void set_texture(GtkPicture* picture, GdkTexture* texture) {
  gtk_picture_set_paintable(picture, GDK_PAINTABLE(texture));
  g_object_unref(texture);
}

void present_rgba(GtkPicture* picture, video::Rgba frame) {
  // The texture takes the bytes over: GLib frees them with the last
  // reference to the GBytes.
  auto* owned = new video::PictureBytes(std::move(frame.data));
  // The GBytes points at memory inside owned, so the container itself is the callback's argument
  // and must stay untouched until the callback deletes it.
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<video::PictureBytes*>(p); }, owned);
  GdkTexture* texture = gdk_memory_texture_new(static_cast<int>(frame.width), static_cast<int>(frame.height),
                                               GDK_MEMORY_R8G8B8A8, bytes, frame.stride);
  // The texture keeps its own reference. If none was made, this drops the last one and the pixels
  // are freed here.
  g_bytes_unref(bytes);
  if (texture != nullptr) set_texture(picture, texture);
}

// GDK does not duplicate the plane descriptors, so they must stay open until it calls the release
// hook with release_token. On refusal the result is null and error is set.
GdkTexture* build_dmabuf_texture(GtkPicture* picture, const video::Dmabuf& frame, GdkColorState* color_state,
                                 void* release_token, GError** error) {
  auto builder = gtk::adopt(gdk_dmabuf_texture_builder_new());
  GdkDmabufTextureBuilder* b = builder.get();
  gdk_dmabuf_texture_builder_set_display(b, gtk_widget_get_display(GTK_WIDGET(picture)));
  gdk_dmabuf_texture_builder_set_width(b, frame.width);
  gdk_dmabuf_texture_builder_set_height(b, frame.height);
  gdk_dmabuf_texture_builder_set_fourcc(b, frame.fourcc);
  gdk_dmabuf_texture_builder_set_modifier(b, frame.modifier);
  gdk_dmabuf_texture_builder_set_n_planes(b, static_cast<unsigned>(frame.planes.size()));
  gdk_dmabuf_texture_builder_set_color_state(b, color_state);
  for (unsigned i = 0; i < frame.planes.size(); ++i) {
    gdk_dmabuf_texture_builder_set_fd(b, i, frame.planes[i].fd);
    gdk_dmabuf_texture_builder_set_offset(b, i, frame.planes[i].offset);
    gdk_dmabuf_texture_builder_set_stride(b, i, frame.planes[i].stride);
  }
  return gdk_dmabuf_texture_builder_build(b, &video::MappedFrame::release, release_token, error);
}

void present_dmabuf(GtkPicture* picture, video::Dmabuf frame, GdkColorState* color_state) {
  GError* error = nullptr;
  GdkTexture* texture = nullptr;
  // More planes than GDK takes cannot be described to it at all.
  if (!frame.planes.empty() && frame.planes.size() <= kMaxDmabufPlanes) {
    // From here the token must be released exactly once, by GDK's hook or by the call after a
    // failed build. Detaching empties only frame.mapped; frame.planes is still read by the
    // builder.
    void* token = std::move(frame.mapped).detach();
    texture = build_dmabuf_texture(picture, frame, color_state, token, &error);
    if (texture != nullptr) {
      set_texture(picture, texture);  // GDK releases the frame with the texture
      return;
    }
    // GDK calls the release hook only for a texture it made.
    video::MappedFrame::release(token);
  }
  // The error is still null when the plane count ruled the frame out before GDK was asked, and the
  // fixed text then stands in. The message is copied before the error is freed.
  const std::string message = error != nullptr ? error->message : "Unsupported format";
  if (error != nullptr) g_error_free(error);
  log::warn(kLog, "dmabuf texture import failed", log::field("error", message));
}

gtk::Task present_frames(gtk::MainLoopReceiver<video::DecodedFrame> frames, gtk::WeakPtr<GtkPicture> picture,
                         ColorStatePtr color_state) {
  while (std::optional<video::DecodedFrame> frame = co_await frames.next()) {
    // Locked only after the wait and dropped before the next one, so a suspended task does not
    // keep the widget alive.
    auto target = picture.lock();
    // The page is gone: the frame goes with this task, and the queue closes.
    if (!target) co_return;
    present_frame(target.get(), std::move(*frame), color_state.get());
  }
}

}  // namespace

ColorStatePtr make_dmabuf_color_state() {
  auto params = gtk::adopt(gdk_cicp_params_new());
  gdk_cicp_params_set_color_primaries(params.get(), 1);
  gdk_cicp_params_set_transfer_function(params.get(), 1);
  gdk_cicp_params_set_matrix_coefficients(params.get(), 1);
  gdk_cicp_params_set_range(params.get(), GDK_CICP_RANGE_NARROW);
  GError* error = nullptr;
  // A refusal is not treated as a failure: the error is dropped and null is handed on, for which
  // the smart pointer never calls its deleter.
  GdkColorState* state = gdk_cicp_params_build_color_state(params.get(), &error);
  if (error != nullptr) g_error_free(error);
  return ColorStatePtr(state);
}

void present_frame(GtkPicture* picture, video::DecodedFrame frame, GdkColorState* dmabuf_color_state) {
  if (auto* rgba = std::get_if<video::Rgba>(&frame)) {
    present_rgba(picture, std::move(*rgba));
  } else {
    // Relies on Dmabuf being the only other alternative; std::get would throw for a further one.
    present_dmabuf(picture, std::move(std::get<video::Dmabuf>(frame)), dmabuf_color_state);
  }
}

gtk::TaskHandle spawn_present_frames(core::Receiver<video::DecodedFrame> frame_rx, gtk::WeakPtr<GtkPicture> picture,
                                     ColorStatePtr dmabuf_color_state) {
  return gtk::spawn(present_frames(gtk::MainLoopReceiver<video::DecodedFrame>(std::move(frame_rx)), std::move(picture),
                                   std::move(dmabuf_color_state)));
}

}  // namespace lumivar::client::stream
