/*
 * Builds the widget tree of the page a stream is shown on and hands the pieces back in one
 * StreamPage, so that callers can update or connect them later. The tree is assembled from the
 * inside out: picture, offload, overlay with its three labels, toolbar view, navigation page.
 * Nothing here connects a signal or supplies a video frame. The title is formatted separately and
 * passed in as finished text.
 */
#include "client/stream/stream_page.h"

#include <format>

namespace lumivar::client::stream {

namespace {

gtk::ObjectPtr<GtkLabel> osd_label(const char* text) {
  auto label = gtk::retain(GTK_LABEL(gtk_label_new(text)));
  gtk_widget_add_css_class(GTK_WIDGET(label.get()), "osd");
  return label;
}

}  // namespace

std::string stream_page_title(const std::string& host_name, std::uint32_t width, std::uint32_t height,
                              std::uint32_t refresh_hz) {
  return std::format("{} \u00b7 {}\u00d7{}@{}", host_name, width, height, refresh_hz);
}

StreamPage build_stream_page(const std::string& title) {
  StreamPage p;

  p.picture = gtk::retain(GTK_PICTURE(gtk_picture_new()));
  // Contain keeps the aspect ratio: a 1920×1080 picture in a 1920×1200 area keeps its size and
  // leaves bars of 60 above and below.
  gtk_picture_set_content_fit(p.picture.get(), GTK_CONTENT_FIT_CONTAIN);
  // Not kept in StreamPage: the new widget's reference is floating until the overlay takes it as
  // its child below.
  GtkWidget* offload = gtk_graphics_offload_new(GTK_WIDGET(p.picture.get()));
  gtk_graphics_offload_set_black_background(GTK_GRAPHICS_OFFLOAD(offload), TRUE);

  p.stats_label = osd_label("");
  // Digits of equal width keep the line from shifting sideways as its numbers change.
  gtk_widget_add_css_class(GTK_WIDGET(p.stats_label.get()), "numeric");
  gtk_widget_set_halign(GTK_WIDGET(p.stats_label.get()), GTK_ALIGN_START);
  gtk_widget_set_valign(GTK_WIDGET(p.stats_label.get()), GTK_ALIGN_START);
  gtk_widget_set_margin_start(GTK_WIDGET(p.stats_label.get()), 12);
  gtk_widget_set_margin_top(GTK_WIDGET(p.stats_label.get()), 12);

  p.capture_hint = osd_label(kCaptureHintText);
  gtk_widget_set_halign(GTK_WIDGET(p.capture_hint.get()), GTK_ALIGN_CENTER);
  gtk_widget_set_valign(GTK_WIDGET(p.capture_hint.get()), GTK_ALIGN_END);
  gtk_widget_set_margin_bottom(GTK_WIDGET(p.capture_hint.get()), 24);
  // Hidden from the start, like the fullscreen hint below; showing either is left to the holder of
  // StreamPage.
  gtk_widget_set_visible(GTK_WIDGET(p.capture_hint.get()), FALSE);

  p.fullscreen_hint = osd_label(kFullscreenHintText);
  gtk_widget_set_halign(GTK_WIDGET(p.fullscreen_hint.get()), GTK_ALIGN_CENTER);
  gtk_widget_set_valign(GTK_WIDGET(p.fullscreen_hint.get()), GTK_ALIGN_START);
  gtk_widget_set_margin_top(GTK_WIDGET(p.fullscreen_hint.get()), 12);
  gtk_widget_set_visible(GTK_WIDGET(p.fullscreen_hint.get()), FALSE);

  p.stream_widget = gtk::retain(GTK_OVERLAY(gtk_overlay_new()));
  // An overlay does not accept keyboard focus by default; without this, the stream widget itself
  // could not be given the focus that key events follow.
  gtk_widget_set_focusable(GTK_WIDGET(p.stream_widget.get()), TRUE);
  gtk_overlay_set_child(p.stream_widget.get(), offload);
  gtk_overlay_add_overlay(p.stream_widget.get(), GTK_WIDGET(p.stats_label.get()));
  gtk_overlay_add_overlay(p.stream_widget.get(), GTK_WIDGET(p.capture_hint.get()));
  gtk_overlay_add_overlay(p.stream_widget.get(), GTK_WIDGET(p.fullscreen_hint.get()));

  GtkWidget* header = adw_header_bar_new();
  p.fullscreen_button = gtk::retain(GTK_BUTTON(gtk_button_new_from_icon_name("view-fullscreen-symbolic")));
  gtk_widget_set_tooltip_text(GTK_WIDGET(p.fullscreen_button.get()), "Fullscreen (F11)");
  adw_header_bar_pack_end(ADW_HEADER_BAR(header), GTK_WIDGET(p.fullscreen_button.get()));

  p.toolbar = gtk::retain(ADW_TOOLBAR_VIEW(adw_toolbar_view_new()));
  adw_toolbar_view_add_top_bar(p.toolbar.get(), header);
  adw_toolbar_view_set_content(p.toolbar.get(), GTK_WIDGET(p.stream_widget.get()));

  p.page = gtk::retain(ADW_NAVIGATION_PAGE(adw_navigation_page_new_with_tag(GTK_WIDGET(p.toolbar.get()), title.c_str(),
                                                                            kStreamPageTag)));
  return p;
}

}  // namespace lumivar::client::stream
