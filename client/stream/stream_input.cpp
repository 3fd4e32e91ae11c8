/*
 * Turns GTK events on the stream widget into input events for the host, gated by the captured_
 * flag. The controllers call the handlers, which map codes and coordinates and send the result
 * through the target. Two sets record which keys and buttons the host has been told are down; a
 * release goes out only when its entry is found there, and the entry is removed with it. That way
 * the user's own release and the bulk release at the end of capture never both reach the host for
 * one held key.
 */
#include "client/stream/stream_input.h"

#include <utility>

#include "client/stream/fullscreen.h"
#include "client/stream/key_map.h"
#include "client/stream/pointer_map.h"

namespace lumivar::client::stream {

namespace {

using core::client::InputEvent;
using core::client::InputKind;

constexpr unsigned kReleaseChord = GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_ALT_MASK;
// GDK has no names for the mouse's back and forward buttons.
constexpr unsigned kBackButton = 8, kForwardButton = 9;

// The virtual key of a hardware keycode; none below the evdev offset.
std::optional<std::uint8_t> virtual_key(unsigned keycode) {
  // The first test keeps the unsigned subtraction from wrapping, the second keeps the result
  // within the 16 bits of the cast below.
  if (keycode < kEvdevKeycodeOffset || keycode - kEvdevKeycodeOffset > 0xFFFF) return std::nullopt;
  return evdev_to_vk(static_cast<std::uint16_t>(keycode - kEvdevKeycodeOffset));
}

InputEvent key_event(InputKind kind, std::uint8_t vk) { return {.kind = kind, .code = vk, .x = 0, .y = 0, .aux = 0}; }
InputEvent button_event(InputKind kind, std::uint32_t code) {
  return {.kind = kind, .code = code, .x = 0, .y = 0, .aux = 0};
}

// The window's toplevel surface; null before it is realised.
GdkToplevel* toplevel_of(GtkWindow* window) {
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  return surface != nullptr && GDK_IS_TOPLEVEL(surface) ? GDK_TOPLEVEL(surface) : nullptr;
}

}  // namespace

// Both functions share ownership of the session, so it lives at least as long as the target that
// holds them.
InputTarget session_input(std::shared_ptr<core::client::ClientSession> session) {
  return {
      .send = [session](const InputEvent& event) { session->send_input(event); },
      .mode = [session] { return session->mode(); },
  };
}

StreamInput::StreamInput(InputTarget target, GtkWindow* window, GtkWidget* stream_widget, GtkWidget* capture_hint,
                         bool inhibit_shortcuts)
    : target_(std::move(target)),
      window_(window),
      stream_widget_(stream_widget),
      capture_hint_(capture_hint),
      inhibit_shortcuts_(inhibit_shortcuts) {}

void StreamInput::push(const InputEvent& event) const { target_.send(event); }

bool StreamInput::on_key_pressed(unsigned keyval, unsigned keycode, GdkModifierType state) {
  // All three modifiers must be down, while others such as Caps Lock do not matter; Shift turns
  // the key value into a capital Q, hence the lowering. The test comes before the capture check
  // because the same chord also starts capture.
  if ((static_cast<unsigned>(state) & kReleaseChord) == kReleaseChord && gdk_keyval_to_lower(keyval) == GDK_KEY_q) {
    if (captured_) {
      release_input();
    } else {
      capture_input();
    }
    return true;
  }
  // F11 belongs to the window, captured or not, whatever the modifiers.
  if (keyval == GDK_KEY_F11) {
    toggle_window_fullscreen();
    return true;
  }
  if (!captured_) return false;
  // Keys the host has no code for are swallowed: they must not reach the
  // window's own shortcuts while captured.
  const auto vk = virtual_key(keycode);
  if (!vk) return true;
  // Every auto-repeat is a KeyDown of its own.
  pressed_keys_.insert(*vk);
  // A key that sends five KeyDowns through auto-repeat is in the set only once, so a single KeyUp
  // answers them all.
  push(key_event(InputKind::KeyDown, *vk));
  return true;
}

void StreamInput::on_key_released(unsigned keycode) {
  // Not gated on capture: a key pressed while captured is let go at the
  // host even after capture ended.
  const auto vk = virtual_key(keycode);
  // Nothing is sent for a key pressed before capture began, or for one that release_input has
  // already let go: neither is in the set.
  if (vk && pressed_keys_.erase(*vk) != 0) push(key_event(InputKind::KeyUp, *vk));
}

bool StreamInput::on_button_pressed(unsigned button, double x, double y) {
  auto widget = stream_widget_.lock();
  // The key controller sits on this widget, so keys reach it only while the focus is there.
  if (widget) gtk_widget_grab_focus(widget.get());
  if (!captured_) {
    // The click that captures is not forwarded.
    capture_input();
    // The button is not put into held_buttons_, so its later release is not forwarded either.
    return false;
  }
  // The position goes first, so that the host presses the button where the pointer is now, even if
  // no motion event came before.
  send_pointer_abs(x, y);
  const auto code = button_code(button);
  if (!code) return false;
  held_buttons_.insert(*code);
  push(button_event(InputKind::ButtonDown, *code));
  return button == kBackButton || button == kForwardButton;
}

void StreamInput::on_button_released(unsigned button) {
  const auto code = button_code(button);
  if (code && held_buttons_.erase(*code) != 0) push(button_event(InputKind::ButtonUp, *code));
}

void StreamInput::on_motion(double x, double y) {
  if (captured_) send_pointer_abs(x, y);
}

bool StreamInput::on_scroll(double dx, double dy) {
  if (!captured_) return false;
  for (const InputEvent& event : scroll_events(dx, dy)) push(event);
  return true;
}

void StreamInput::on_stream_map() {
  if (auto widget = stream_widget_.lock()) gtk_widget_grab_focus(widget.get());
  capture_input();
}

void StreamInput::on_stream_unmap() { release_input(); }

void StreamInput::on_window_active_changed() {
  auto window = window_.lock();
  // The signal fires on gaining focus too, but that does not resume capture: it takes a click, the
  // chord or a new mapping of the widget.
  if (window && !gtk_window_is_active(window.get())) release_input();
}

void StreamInput::capture_input() {
  if (captured_) return;
  captured_ = true;
  if (auto widget = stream_widget_.lock()) {
    // Without a "none" cursor the widget keeps no explicit cursor.
    GdkCursor* none = gdk_cursor_new_from_name("none", nullptr);
    gtk_widget_set_cursor(widget.get(), none);
    // The widget holds its own reference to the cursor, so the one from the constructor is given
    // back here.
    if (none != nullptr) g_object_unref(none);
  }
  if (auto hint = capture_hint_.lock()) gtk_widget_set_visible(hint.get(), FALSE);
  if (inhibit_shortcuts_) {
    auto window = window_.lock();
    if (GdkToplevel* toplevel = window ? toplevel_of(window.get()) : nullptr)
      gdk_toplevel_inhibit_system_shortcuts(toplevel, nullptr);
  }
}

void StreamInput::release_input() {
  // Several paths lead here for one departure, such as the page's "hiding" and the later unmap;
  // the second call finds nothing to do.
  if (!captured_) return;
  captured_ = false;
  if (auto widget = stream_widget_.lock()) gtk_widget_set_cursor(widget.get(), nullptr);
  if (auto hint = capture_hint_.lock()) gtk_widget_set_visible(hint.get(), TRUE);
  auto window = window_.lock();
  if (GdkToplevel* toplevel = window ? toplevel_of(window.get()) : nullptr)
    gdk_toplevel_restore_system_shortcuts(toplevel);
  // The exchange empties the set before the first KeyUp goes out, so when the user physically lets
  // go of the key later, on_key_released finds no entry and sends no second one.
  for (const std::uint8_t vk : std::exchange(pressed_keys_, {})) push(key_event(InputKind::KeyUp, vk));
  for (const std::uint32_t code : std::exchange(held_buttons_, {})) push(button_event(InputKind::ButtonUp, code));
}

void StreamInput::send_pointer_abs(double x, double y) const {
  auto widget = stream_widget_.lock();
  if (!widget) return;
  // The mode and the widget's size are read anew for each event, so a change of either counts from
  // the next pointer position on.
  push(pointer_abs_event(target_.mode(), gtk_widget_get_width(widget.get()), gtk_widget_get_height(widget.get()), x,
                         y));
}

void StreamInput::toggle_window_fullscreen() const {
  if (auto window = window_.lock()) toggle_fullscreen(window.get());
}

void attach_stream_controllers(const StreamInputPtr& input, GtkWidget* stream_widget) {
  GtkEventController* keys = gtk_event_controller_key_new();
  // In the capture phase the controller sees a key before the bubble-phase handlers do, and
  // returning true from "key-pressed" stops it there.
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  gtk::connect(keys, "key-pressed",
               [input](GtkEventControllerKey*, guint keyval, guint keycode, GdkModifierType state) -> gboolean {
                 return input->on_key_pressed(keyval, keycode, state);
               });
  gtk::connect(keys, "key-released", [input](GtkEventControllerKey*, guint, guint keycode, GdkModifierType) {
    input->on_key_released(keycode);
  });
  // Adding a controller passes its ownership to the widget, so none of those created here is
  // unreferenced.
  gtk_widget_add_controller(stream_widget, keys);

  GtkEventController* motion = gtk_event_controller_motion_new();
  gtk::connect(motion, "motion", [input](GtkEventControllerMotion*, double x, double y) { input->on_motion(x, y); });
  gtk_widget_add_controller(stream_widget, motion);

  GtkGesture* click = gtk_gesture_click_new();
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), 0);  // every button
  gtk::connect(click, "pressed", [input](GtkGestureClick* self, int, double x, double y) {
    // Claiming stops the press and its release here, before the navigation
    // view's own click gesture above the page sees them.
    if (input->on_button_pressed(gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(self)), x, y))
      gtk_gesture_set_state(GTK_GESTURE(self), GTK_EVENT_SEQUENCE_CLAIMED);
  });
  gtk::connect(click, "released", [input](GtkGestureClick* self, int, double, double) {
    input->on_button_released(gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(self)));
  });
  gtk_widget_add_controller(stream_widget, GTK_EVENT_CONTROLLER(click));

  GtkEventController* scroll = gtk_event_controller_scroll_new(GTK_EVENT_CONTROLLER_SCROLL_BOTH_AXES);
  gtk::connect(scroll, "scroll", [input](GtkEventControllerScroll*, double dx, double dy) -> gboolean {
    return input->on_scroll(dx, dy);
  });
  gtk_widget_add_controller(stream_widget, scroll);

  // Must be connected before the page is pushed, since the push maps the widget and that first
  // "map" starts the capture.
  gtk::connect(stream_widget, "map", [input](GtkWidget*) { input->on_stream_map(); });
  gtk::connect(stream_widget, "unmap", [input](GtkWidget*) { input->on_stream_unmap(); });
}

gtk::Connection connect_window_active(const StreamInputPtr& input, GtkWindow* window) {
  // The window outlives the page, so unlike the handlers on the stream widget this one does not go
  // away with it and would keep the input alive until disconnected.
  return gtk::connect_scoped(window, "notify::is-active",
                             [input](GObject*, GParamSpec*) { input->on_window_active_changed(); });
}

}  // namespace lumivar::client::stream
