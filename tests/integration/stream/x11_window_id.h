#pragma once
// The X window of a GTK window on the X11 backend, apart from the tests:
// Xlib's macros (None, Bool, ...) clash with GoogleTest's names.

#include <gtk/gtk.h>

namespace lumivar::test {

unsigned long x11_window_id(GtkWindow* window);

}  // namespace lumivar::test
