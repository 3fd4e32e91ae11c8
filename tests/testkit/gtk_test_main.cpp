// main() for test programs that build real widgets: a private desktop
// (Xvfb and a session bus) is started before GTK and stopped after the
// tests, whatever they did. With LUMIVAR_TEST_A11Y set to 1 the desktop also
// runs the accessibility bus and GTK talks to it. Built with
// LUMIVAR_TEST_WINDOW_MANAGER, the desktop runs a window manager too (for
// focus and keyboard grabs).

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <adwaita.h>
#include <gtest/gtest.h>

#include "client/gtk/glib_log.h"
#include "core/support/log.h"
#include "tests/testkit/desktop.h"
#include "tests/testkit/lsan_suppressions.h"

// Read by the sanitizers when the program is built with them (ignored
// otherwise). The suppressions name functions inside GTK, which only a full
// stack shows: GTK's libraries are built without frame pointers.
extern "C" const char* __lsan_default_suppressions() { return lumivar::testkit::kGtkLeakSuppressions; }
extern "C" const char* __asan_default_options() { return lumivar::testkit::kGtkSanitizerOptions; }

#ifndef LUMIVAR_TEST_WINDOW_MANAGER
#define LUMIVAR_TEST_WINDOW_MANAGER false
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  lumivar::log::init();
  lumivar::client::gtk::route_glib_log();
  const char* a11y = std::getenv("LUMIVAR_TEST_A11Y");
  lumivar::testkit::Desktop desktop({.window_manager = LUMIVAR_TEST_WINDOW_MANAGER, .accessibility = a11y != nullptr && std::string_view(a11y) == "1"});
  if (!desktop.up()) {
    std::fprintf(stderr, "cannot start the test desktop: %s\n", desktop.error().c_str());
    return 1;
  }
  desktop.enter();
  if (!gtk_init_check()) {
    std::fprintf(stderr, "GTK cannot open the test display %s\n", desktop.display().c_str());
    return 1;
  }
  adw_init();
  return RUN_ALL_TESTS();
}
