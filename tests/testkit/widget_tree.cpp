/*
 * Walks GTK widget trees through first-child and next-sibling links and reads titles, labels,
 * icons and tooltips back as std::string. The predicate searches share one recursive walk: of_type
 * and find_first go through find_all, and label_texts goes through of_type. The widget pointers
 * handed out carry no reference, so they are good only while the tree keeps those widgets. press
 * is the function that acts on the tree, and it runs the main loop while it waits.
 */
#include "tests/testkit/widget_tree.h"

#include "tests/testkit/gtk_main_loop.h"

namespace lumivar::testkit {

namespace {
// GTK getters return null for unset text, and a std::string must not be built from null.
std::string text(const char* s) { return s != nullptr ? s : ""; }

void walk(GtkWidget* widget, const std::function<bool(GtkWidget*)>& match, std::vector<GtkWidget*>& out) {
  for (GtkWidget* child : children(widget)) {
    // A match is stored before its own descendants and does not stop the descent, so nested
    // matches are both listed, outer one first.
    if (match(child)) out.push_back(child);
    walk(child, match, out);
  }
}
}  // namespace

std::vector<GtkWidget*> children(GtkWidget* widget) {
  std::vector<GtkWidget*> out;
  for (GtkWidget* c = gtk_widget_get_first_child(widget); c != nullptr; c = gtk_widget_get_next_sibling(c)) out.push_back(c);
  return out;
}

std::vector<GtkWidget*> find_all(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
  std::vector<GtkWidget*> out;
  walk(root, match, out);
  return out;
}

GtkWidget* find_first(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
  const auto all = find_all(root, match);
  return all.empty() ? nullptr : all.front();
}

std::vector<GtkWidget*> of_type(GtkWidget* root, GType type) {
  return find_all(root, [type](GtkWidget* w) { return G_TYPE_CHECK_INSTANCE_TYPE(w, type) != FALSE; });
}

std::string label_text(GtkWidget* widget) {
  return GTK_IS_LABEL(widget) ? text(gtk_label_get_text(GTK_LABEL(widget))) : std::string();
}

std::vector<std::string> label_texts(GtkWidget* root) {
  std::vector<std::string> out;
  for (GtkWidget* w : of_type(root, GTK_TYPE_LABEL)) {
    if (gtk_widget_get_visible(w)) out.push_back(label_text(w));
  }
  return out;
}

std::string row_title(GtkWidget* row) { return text(adw_preferences_row_get_title(ADW_PREFERENCES_ROW(row))); }
std::string row_subtitle(GtkWidget* row) { return text(adw_action_row_get_subtitle(ADW_ACTION_ROW(row))); }

std::vector<GtkWidget*> list_rows(GtkListBox* list) {
  std::vector<GtkWidget*> out;
  for (int i = 0;; ++i) {
    // GTK returns null past the last row, which ends the loop: with two rows, index 2 stops it.
    GtkListBoxRow* row = gtk_list_box_get_row_at_index(list, i);
    if (row == nullptr) return out;
    out.push_back(GTK_WIDGET(row));
  }
}

std::vector<std::string> combo_items(GtkWidget* combo_row) {
  std::vector<std::string> out;
  GListModel* model = adw_combo_row_get_model(ADW_COMBO_ROW(combo_row));
  // A row without a model yields an empty list.
  for (guint i = 0; model != nullptr && i < g_list_model_get_n_items(model); ++i) {
    out.push_back(text(gtk_string_list_get_string(GTK_STRING_LIST(model), i)));
  }
  return out;
}

bool has_class(GtkWidget* widget, const char* css_class) { return gtk_widget_has_css_class(widget, css_class); }

bool press(GtkWidget* button) {
  bool clicked = false;
  // The swapped connect passes &clicked as the first argument, so the lambda needs no button
  // parameter.
  const gulong id = g_signal_connect_swapped(button, "clicked", G_CALLBACK(+[](bool* flag) { *flag = true; }), &clicked);
  // A button in a dialog that is still opening cannot be activated yet.
  run_until([&] { return gtk_widget_get_mapped(button) && gtk_widget_is_sensitive(button); }, std::chrono::seconds(5));
  // This runs even if the wait above timed out; the result depends only on whether "clicked"
  // arrives.
  gtk_widget_activate(button);
  const bool done = run_until([&] { return clicked; }, std::chrono::seconds(5));
  // Needed on time-out too: a later click would otherwise write through a pointer to a dead local.
  g_signal_handler_disconnect(button, id);
  return done;
}

std::string tooltip(GtkWidget* widget) { return text(gtk_widget_get_tooltip_text(widget)); }

std::string icon_name(GtkWidget* widget) {
  if (GTK_IS_BUTTON(widget)) return text(gtk_button_get_icon_name(GTK_BUTTON(widget)));
  if (GTK_IS_IMAGE(widget)) return text(gtk_image_get_icon_name(GTK_IMAGE(widget)));
  return {};
}

}  // namespace lumivar::testkit
