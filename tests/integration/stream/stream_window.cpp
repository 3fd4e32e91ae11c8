/*
 * Runs the client's real window inside the test process against a separate host process and reads
 * back what the stream page shows. start_host has to run first, because connect takes the port and
 * fingerprint from host_. connect then fills state_, which the page lookups, toasts and
 * capture_picture all dereference. The lookups search whichever page is visible at the time of the
 * call, so their results change once navigation moves on.
 */
#include "tests/integration/stream/stream_window.h"

#include <algorithm>
#include <format>

#include "client/known_hosts.h"
#include "client/settings.h"
#include "client/stream/stream_page.h"
#include "core/client/client_identity.h"
#include "tests/testkit/gtk_main_loop.h"
#include "tests/testkit/widget_tree.h"

namespace lumivar::test {

using namespace std::chrono_literals;

void StreamWindow::TearDown() {
  // The predicate is never true, so this runs the main loop for the full second, while the base
  // class has not yet torn anything down.
  testkit::run_until([] { return false; }, 1s);
  AppFixture::TearDown();
}

void StreamWindow::start_host(std::vector<std::string> args) {
  // Encoded live at the mode the window asks for.
  std::vector<std::string> all{"--video", "hevc", "--keyint", "30", "--bitrate-kbps", "6000"};
  all.insert(all.end(), args.begin(), args.end());
  host_ = std::make_unique<TestHostProcess>(all);
}

bool StreamWindow::connect(std::uint32_t width, std::uint32_t height, std::uint32_t refresh_hz,
                           client::Settings settings) {
  settings.width = width;
  settings.height = height;
  settings.refresh_hz = refresh_hz;
  client::save_settings(settings);
  // Address and port equal those in the --connect argument below, so the start finds this entry
  // and its pinned fingerprint.
  if (!client::save_known_hosts(std::vector<client::KnownHost>{
          {"Test host", "127.0.0.1", host_->port(), host_->fingerprint_hex(), true}})) {
    return false;
  }
  auto services = this->services();
  services.load_identity = []() -> client::AppResult<core::client::ClientIdentity> {
    auto made = core::client::generate_client_identity();
    if (!made) return std::unexpected(client::AppError(made.error()));
    return *made;
  };
  const std::vector<std::string> args{"lumivar", "--connect", std::format("127.0.0.1:{}", host_->port())};
  auto built = client::app::build_ui(app_, args, services);
  if (!built) return false;
  state_ = *built;
  // The tag alone is not enough: the page must also be mapped. Returns false after 20 s without
  // both.
  return testkit::run_until([&] {
    return visible_tag() == client::stream::kStreamPageTag && gtk_widget_get_mapped(GTK_WIDGET(visible_page()));
  }, 20s);
}

AdwNavigationPage* StreamWindow::visible_page() { return adw_navigation_view_get_visible_page(state_->nav_view.get()); }

std::string StreamWindow::visible_tag() {
  const char* tag = visible_page() ? adw_navigation_page_get_tag(visible_page()) : nullptr;
  // A std::string cannot be built from a null pointer, so a missing page or tag reads as an empty
  // string.
  return tag ? tag : "";
}

GtkWidget* StreamWindow::stream_widget() {
  return testkit::find_first(GTK_WIDGET(visible_page()), [](GtkWidget* w) { return GTK_IS_OVERLAY(w); });
}

GtkPicture* StreamWindow::picture() {
  return GTK_PICTURE(testkit::find_first(GTK_WIDGET(visible_page()), [](GtkWidget* w) { return GTK_IS_PICTURE(w); }));
}

GtkLabel* StreamWindow::stats_label() {
  // The first overlay over the picture.
  return GTK_LABEL(testkit::children(stream_widget()).at(1));
}

std::vector<std::string> StreamWindow::toasts() {
  std::vector<std::string> out;
  for (GtkWidget* w : testkit::find_all(GTK_WIDGET(state_->toast_overlay.get()), [&](GtkWidget* w) {
         // The pages lie inside the toast overlay too, so labels below the navigation view are
         // dropped.
         return GTK_IS_LABEL(w) && gtk_widget_get_ancestor(w, ADW_TYPE_NAVIGATION_VIEW) == nullptr;
       })) {
    out.push_back(testkit::label_text(w));
  }
  return out;
}

StreamWindow::Capture StreamWindow::capture_picture() {
  // Takes the picture's parent so that the black bars are captured as well.
  GtkWidget* widget = gtk_widget_get_parent(GTK_WIDGET(picture()));
  Capture out{gtk_widget_get_width(widget), gtk_widget_get_height(widget), {}};
  GdkPaintable* paintable = gtk_widget_paintable_new(widget);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, snapshot, out.width, out.height);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  // The snapshot is already consumed here, so only the paintable is left to release.
  if (node == nullptr) {  // nothing drawn yet
    g_object_unref(paintable);
    return {};
  }
  GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(widget));
  const graphene_rect_t bounds = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(out.width), static_cast<float>(out.height));
  GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &bounds);
  GdkTextureDownloader* downloader = gdk_texture_downloader_new(texture);
  gdk_texture_downloader_set_format(downloader, GDK_MEMORY_R8G8B8A8);
  // Four bytes per pixel without row padding: 960 by 600 gives rows of 3840 bytes and 2304000
  // bytes in all.
  out.rgba.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4);
  gdk_texture_downloader_download_into(downloader, out.rgba.data(), static_cast<std::size_t>(out.width) * 4);
  gdk_texture_downloader_free(downloader);
  g_object_unref(texture);
  gsk_render_node_unref(node);
  g_object_unref(paintable);
  return out;
}

}  // namespace lumivar::test
