#pragma once
// The controller escape chord on a stream page: each signal from the
// controller service leaves fullscreen and releases input capture.

#include <adwaita.h>

#include "client/gtk/task.h"
#include "client/stream/stream_input.h"
#include "client/window/app_state.h"

namespace lumivar::client::stream {

// Spawns the page's watcher on the main loop. It borrows the window's one
// leave-fullscreen receiver from `state` for as long as it runs and gives
// it back, open, when it ends or is cancelled, so that signals which come
// while no page watches wait for the next page's watcher. It ends when the
// controller service's sending end is gone.
gtk::TaskHandle spawn_watch_leave_fullscreen(const window::AppStatePtr& state, GtkWindow* window,
                                             StreamInputPtr input);

}  // namespace lumivar::client::stream
