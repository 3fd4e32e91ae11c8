/*
 * Switches a window in and out of fullscreen and keeps a page's top bars and hint in step with it.
 * The toggle only asks the window for the change; bars and hint follow from the property
 * notification, so a change from elsewhere is handled alike. Entering also starts a one-shot timer
 * that hides the hint.
 */
#include "client/stream/fullscreen.h"

#include "client/gtk/object_ptr.h"

namespace lumivar::client::stream {

namespace {

using HintRef = gtk::WeakPtr<GtkWidget>;

// The page can be gone when the timer fires, so the hint is looked up weakly. Removing the source
// also runs the destroy callback, which frees data.
gboolean hide_fullscreen_hint(gpointer data) {
  if (auto hint = static_cast<HintRef*>(data)->lock()) gtk_widget_set_visible(hint.get(), FALSE);
  return G_SOURCE_REMOVE;
}

void on_fullscreened_changed(GtkWindow* window, AdwToolbarView* toolbar, GtkWidget* hint) {
  const bool fullscreen = gtk_window_is_fullscreen(window);
  adw_toolbar_view_set_reveal_top_bars(toolbar, !fullscreen);
  if (fullscreen) {
    gtk_widget_set_visible(hint, TRUE);
    // Each entry has its own timer; an earlier one may hide a later hint early.
    g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, static_cast<guint>(kFullscreenHintTime.count()),
                               &hide_fullscreen_hint, new HintRef(hint),
                               [](gpointer data) { delete static_cast<HintRef*>(data); });
  } else {
    gtk_widget_set_visible(hint, FALSE);
  }
}

}  // namespace

void toggle_fullscreen(GtkWindow* window) {
  if (gtk_window_is_fullscreen(window)) {
    gtk_window_unfullscreen(window);
  } else {
    gtk_window_fullscreen(window);
  }
}

gtk::Connection connect_fullscreened(GtkWindow* window, AdwToolbarView* toolbar, GtkWidget* fullscreen_hint) {
  // The window outlives the page: the handler must not keep its widgets.
  return gtk::connect_scoped(window, "notify::fullscreened",
                             [toolbar_ref = gtk::WeakPtr<AdwToolbarView>(toolbar),
                              hint_ref = gtk::WeakPtr<GtkWidget>(fullscreen_hint)](GObject* self, GParamSpec*) {
                               // Both widgets are held strongly just for this call; if either is
                               // gone, the notification is ignored.
                               auto toolbar_view = toolbar_ref.lock();
                               auto hint = hint_ref.lock();
                               if (toolbar_view && hint)
                                 on_fullscreened_changed(GTK_WINDOW(self), toolbar_view.get(), hint.get());
                             });
}

}  // namespace lumivar::client::stream
