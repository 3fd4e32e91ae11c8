/*
 * Runs a coroutine on the main loop that answers each gamepad signal by leaving fullscreen and
 * releasing input. The receiver moves out of the app state into a Borrowed owned by the coroutine,
 * whose destructor puts it back. One watcher must therefore end before the next starts, or the
 * next finds only an empty receiver.
 */
#include "client/stream/leave_fullscreen.h"

#include <memory>
#include <optional>
#include <utility>

#include "client/gtk/main_loop_receiver.h"
#include "client/gtk/object_ptr.h"

namespace lumivar::client::stream {

namespace {

using Signals = gtk::MainLoopReceiver<gamepad::LeaveFullscreen>;

// The window's receiver while one page watches it; back into the state at
// the end, whichever way the watcher ends.
class Borrowed {
 public:
  explicit Borrowed(const window::AppStatePtr& state)
      : state_(state), signals_(std::exchange(state->gamepad_handle.leave_fullscreen_rx, {})) {}
  Borrowed(Borrowed&& other) noexcept : state_(std::move(other.state_)), signals_(std::move(other.signals_)) {
    // A moved-from optional still holds a value; without the reset, the source's destructor would
    // overwrite the state's receiver with a hollow one.
    other.signals_.reset();
  }
  Borrowed& operator=(Borrowed&&) = delete;
  ~Borrowed() {
    if (!signals_) return;
    auto rx = std::move(*signals_).release();
    // If the app state is already gone, the receiver is destroyed here instead.
    if (auto state = state_.lock()) state->gamepad_handle.leave_fullscreen_rx = std::move(rx);
  }

  Signals& signals() { return *signals_; }

 private:
  std::weak_ptr<window::AppState> state_;
  std::optional<Signals> signals_;
};

gtk::Task watch_leave_fullscreen(Borrowed borrowed, gtk::WeakPtr<GtkWindow> window, StreamInputPtr input) {
  while (co_await borrowed.signals().next()) {
    if (auto w = window.lock(); w && gtk_window_is_fullscreen(w.get())) gtk_window_unfullscreen(w.get());
    input->release_input();
  }
}

}  // namespace

gtk::TaskHandle spawn_watch_leave_fullscreen(const window::AppStatePtr& state, GtkWindow* window,
                                             StreamInputPtr input) {
  return gtk::spawn(watch_leave_fullscreen(Borrowed(state), gtk::WeakPtr<GtkWindow>(window), std::move(input)));
}

}  // namespace lumivar::client::stream
