#pragma once
// Reading a live widget tree back in tests: walk it, find widgets by type or
// by what they show, and read the texts a user sees.

#include <functional>
#include <string>
#include <vector>

#include <adwaita.h>

namespace lumivar::testkit {

std::vector<GtkWidget*> children(GtkWidget* widget);
// Every widget below `root` (depth first, in child order) that satisfies `match`.
std::vector<GtkWidget*> find_all(GtkWidget* root, const std::function<bool(GtkWidget*)>& match);
GtkWidget* find_first(GtkWidget* root, const std::function<bool(GtkWidget*)>& match);

// Every widget of the type below `root`.
std::vector<GtkWidget*> of_type(GtkWidget* root, GType type);

// The label's text, or "" for anything that is not a GtkLabel.
std::string label_text(GtkWidget* widget);
// The visible texts of every label below `root`, in tree order.
std::vector<std::string> label_texts(GtkWidget* root);

std::string row_title(GtkWidget* row);     // AdwPreferencesRow title
std::string row_subtitle(GtkWidget* row);  // AdwActionRow subtitle
// The rows of a list box, in order (placeholder excluded).
std::vector<GtkWidget*> list_rows(GtkListBox* list);
// The items of a combo row's string-list model.
std::vector<std::string> combo_items(GtkWidget* combo_row);

bool has_class(GtkWidget* widget, const char* css_class);

// Activates a button the way the keyboard does and runs the loop until its
// "clicked" has been emitted (GTK shows the press first). False on time-out.
bool press(GtkWidget* button);
std::string tooltip(GtkWidget* widget);
std::string icon_name(GtkWidget* widget);  // a GtkButton's or GtkImage's icon

}  // namespace lumivar::testkit
