#pragma once
// Leaks that LeakSanitizer reports in the libraries under GTK, not in our
// code: caches they keep for the life of the process by design. Narrow on
// purpose (no GLib or GTK entries), so a widget or closure we leak still
// shows up. Used by the GTK test programs and, through LSAN_OPTIONS, by the
// client processes the window tests start.

#include <filesystem>
#include <fstream>
#include <string>

namespace lumivar::testkit {

inline constexpr const char* kGtkLeakSuppressions =
    // fontconfig's configuration and font caches.
    "leak:libfontconfig.so\n"
    // Mesa's software GL driver, left as it is when a client exits early.
    "leak:libgallium\n"
    "leak:libEGL_mesa.so\n"
    // GTK 4.18: the list gtk_widget_add_mnemonic_label gets from
    // gtk_widget_list_mnemonic_labels is never freed (every AdwActionRow).
    "leak:gtk_widget_list_mnemonic_labels\n"
    // GTK 4.18: a GString of gtk_label_set_label's markup parsing.
    "leak:gtk_label_set_label\n"
    // Render nodes GTK keeps from drawing (while our code never runs).
    "leak:gtk_widget_snapshot_child\n"
    "leak:gtk_widget_snapshot\n";

// Full stacks for leaks in GTK's libraries (they have no frame pointers),
// so that the suppressions above can match.
inline constexpr const char* kGtkSanitizerOptions = "fast_unwind_on_malloc=0";

// For a client process started by a test: writes the suppressions into `dir`
// and returns the LSAN_OPTIONS value that names them.
inline std::string lsan_options_in(const std::filesystem::path& dir) {
  const auto file = dir / "lsan.supp";
  std::ofstream(file) << kGtkLeakSuppressions;
  return "suppressions=" + file.string() + ":print_suppressions=0";
}

}  // namespace lumivar::testkit
