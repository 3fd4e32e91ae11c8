#pragma once
// GLib, GIO, GTK and libadwaita messages go to the process's log facility:
// the log domain is the target ("Gtk", "Adwaita", "GLib-GObject"; "glib"
// when a message has none) and the filter from LUMIVAR_LOG applies to them
// like to our own. Fatal levels still abort as GLib decides.

namespace lumivar::client::gtk {

// Installs the writer once per process; later calls do nothing. Call it
// before the first GLib message can be emitted (before the application
// object is made).
void route_glib_log();

}  // namespace lumivar::client::gtk
