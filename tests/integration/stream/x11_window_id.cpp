#include "tests/integration/stream/x11_window_id.h"

#include <gdk/x11/gdkx.h>

namespace lumivar::test {

// GTK 4.18 deprecates its X11 backend's calls; the X11 tests still need this one.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

unsigned long x11_window_id(GtkWindow* window) {
  return gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window)));
}

}  // namespace lumivar::test
