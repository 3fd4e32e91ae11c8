/*
 * Assembles the widgets built elsewhere into one navigation page: a vertical box inside a width
 * clamp, inside a scroller, under a header bar. The lists arrive ready-made and are only placed
 * here, so they must not have a parent yet. The saved list is not filled during assembly; that
 * happens each time the page emits "shown".
 */
#include "client/hosts/hosts_page.h"

#include "client/gtk/signal.h"

namespace lumivar::client::hosts {

namespace {

GtkWidget* heading(const char* text) {
  GtkWidget* label = gtk_label_new(text);
  gtk_widget_add_css_class(label, "heading");
  gtk_widget_set_halign(label, GTK_ALIGN_START);
  return label;
}

GtkWidget* preferences_button(std::function<void()> on_open_preferences) {
  GtkWidget* button = gtk_button_new_from_icon_name("preferences-system-symbolic");
  gtk_widget_set_tooltip_text(button, "Preferences");
  // The icon carries no text, so assistive technology needs the label set explicitly. The -1 ends
  // the variable argument list.
  gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, "Preferences", -1);
  gtk::connect(button, "clicked", [open = std::move(on_open_preferences)](GtkButton*) { open(); });
  return button;
}

}  // namespace

HostsPage assemble_hosts_page(const SavedHostsView& saved, GtkListBox* discovered_list, const ManualEntry& manual,
                              std::function<void()> on_open_preferences) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
  gtk_widget_set_margin_top(box, 24);
  gtk_widget_set_margin_bottom(box, 24);
  gtk_widget_set_margin_start(box, 12);
  gtk_widget_set_margin_end(box, 12);
  gtk_box_append(GTK_BOX(box), saved.saved_heading.get());
  gtk_box_append(GTK_BOX(box), GTK_WIDGET(saved.saved_list.get()));
  gtk_box_append(GTK_BOX(box), heading("Hosts on this network"));
  gtk_box_append(GTK_BOX(box), GTK_WIDGET(discovered_list));
  gtk_box_append(GTK_BOX(box), heading("Manual connection"));
  gtk_box_append(GTK_BOX(box), GTK_WIDGET(manual.list.get()));

  GtkWidget* clamp = adw_clamp_new();
  // The column grows with the window up to 560 and then stays at that width, centered.
  adw_clamp_set_maximum_size(ADW_CLAMP(clamp), 560);
  adw_clamp_set_child(ADW_CLAMP(clamp), box);

  GtkWidget* scrolled = gtk_scrolled_window_new();
  // With horizontal scrolling off, the content has to fit the width; only the height may overflow
  // and scroll.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), clamp);

  HostsPage result;
  GtkWidget* header = adw_header_bar_new();
  GtkWidget* prefs = preferences_button(std::move(on_open_preferences));
  adw_header_bar_pack_end(ADW_HEADER_BAR(header), prefs);
  // The header bar already owns the button; this extra reference lets the caller reach it through
  // the result.
  result.preferences_button = gtk::retain(GTK_BUTTON(prefs));

  GtkWidget* toolbar = adw_toolbar_view_new();
  adw_toolbar_view_add_top_bar(ADW_TOOLBAR_VIEW(toolbar), header);
  adw_toolbar_view_set_content(ADW_TOOLBAR_VIEW(toolbar), scrolled);

  result.page = gtk::retain(ADW_NAVIGATION_PAGE(adw_navigation_page_new_with_tag(toolbar, "Lumivar", "hosts")));
  // The page's handler holds the lists it rebuilds; they lie below the page.
  gtk::connect(result.page.get(), "shown", [view = saved](AdwNavigationPage*) { rebuild_saved_hosts(view); });
  return result;
}

}  // namespace lumivar::client::hosts
