#pragma once
// The About dialog: what the program is and the licences of the program and
// of the software it uses. Fixed values; opened from Preferences.

#include <adwaita.h>

#include "client/gtk/object_ptr.h"

namespace lumivar::client::about {

// Builds a new dialog and presents it over `window`.
gtk::ObjectPtr<AdwDialog> show_about_dialog(GtkWidget* window);

}  // namespace lumivar::client::about
