#pragma once
// The stream page's fullscreen helpers: F11 and the header button toggle
// it; in fullscreen the header bar is hidden and a hint says how to leave,
// for a few seconds.

#include <chrono>

#include <adwaita.h>

#include "client/gtk/signal.h"

namespace lumivar::client::stream {

inline constexpr std::chrono::seconds kFullscreenHintTime{4};

void toggle_fullscreen(GtkWindow* window);

// The window's "notify::fullscreened" handler for one page: the top bars
// are shown exactly outside fullscreen; entering it shows `fullscreen_hint`
// and hides it again after kFullscreenHintTime, leaving it hides the hint.
// The connection is for the page's "hidden" handler to remove.
gtk::Connection connect_fullscreened(GtkWindow* window, AdwToolbarView* toolbar, GtkWidget* fullscreen_hint);

}  // namespace lumivar::client::stream
