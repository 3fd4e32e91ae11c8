#pragma once
// Input capture of one stream page: while captured, keys, buttons, motion
// and the wheel go to the host and the cursor is hidden; while released
// nothing is forwarded but the releases still due. Capture starts when the
// page is shown and on a click; it ends when the window loses focus, the
// page goes away, on Ctrl+Alt+Shift+Q, or on the controller's escape chord.
// Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>

#include <adwaita.h>

#include "client/gtk/object_ptr.h"
#include "client/gtk/signal.h"
#include "core/client/client_session.h"
#include "core/client/datagram_formats.h"
#include "core/support/mode.h"

namespace lumivar::client::stream {

// Where a page's input goes: the session's input queue (a push to a
// session that has ended is dropped) and the session's current mode.
struct InputTarget {
  std::function<void(const core::client::InputEvent&)> send;
  std::function<core::Mode()> mode;
};
InputTarget session_input(std::shared_ptr<core::client::ClientSession> session);

class StreamInput {
 public:
  StreamInput(InputTarget target, GtkWindow* window, GtkWidget* stream_widget, GtkWidget* capture_hint,
              bool inhibit_shortcuts);
  StreamInput(const StreamInput&) = delete;
  StreamInput& operator=(const StreamInput&) = delete;

  // Key controller, capture phase. True when the key was handled here.
  bool on_key_pressed(unsigned keyval, unsigned keycode, GdkModifierType state);
  void on_key_released(unsigned keycode);
  // Click gesture for every button; (x, y) in the widget. True when the
  // press must go no further: while captured the back and forward buttons
  // belong to the host, not to the navigation view that would leave the
  // page on them.
  bool on_button_pressed(unsigned button, double x, double y);
  void on_button_released(unsigned button);
  void on_motion(double x, double y);
  bool on_scroll(double dx, double dy);
  void on_stream_map();
  void on_stream_unmap();
  void on_window_active_changed();

  void capture_input();
  // Shows the cursor and the hint again, restores the system shortcuts and
  // releases at the host every key and button still held there.
  void release_input();
  bool captured() const { return captured_; }

 private:
  void push(const core::client::InputEvent& event) const;
  void send_pointer_abs(double x, double y) const;
  void toggle_window_fullscreen() const;

  std::set<std::uint8_t> pressed_keys_;    // KeyDown sent, KeyUp due
  std::set<std::uint32_t> held_buttons_;   // ButtonDown sent, ButtonUp due
  InputTarget target_;
  // Weak: the widgets' own handlers hold this.
  gtk::WeakPtr<GtkWindow> window_;
  gtk::WeakPtr<GtkWidget> stream_widget_;
  gtk::WeakPtr<GtkWidget> capture_hint_;
  bool captured_ = false;
  const bool inhibit_shortcuts_;
};

using StreamInputPtr = std::shared_ptr<StreamInput>;

// Attaches the key, motion, click and scroll controllers and the "map" and
// "unmap" handlers to `stream_widget`; each holds the input.
void attach_stream_controllers(const StreamInputPtr& input, GtkWidget* stream_widget);

// The window's "notify::is-active" handler; the connection is for the
// page's "hidden" handler to remove.
gtk::Connection connect_window_active(const StreamInputPtr& input, GtkWindow* window);

}  // namespace lumivar::client::stream
