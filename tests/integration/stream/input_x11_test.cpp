// Keyboard and pointer over the stream, injected into the X server with
// XTest (xdotool) while a window manager gives the window focus, reach the
// test host as the exact input datagrams; every way input is released lets
// go of what the host holds; system shortcuts are inhibited as the settings
// say.

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "client/settings.h"
#include "client/stream/stream_page.h"
#include "core/client/datagram_formats.h"
#include "core/support/hex.h"
#include "tests/integration/stream/stream_window.h"
#include "tests/integration/stream/x11_window_id.h"
#include "tests/testkit/child_process.h"
#include "tests/testkit/gtk_main_loop.h"
#include "tests/testkit/widget_tree.h"

namespace lumivar::test {
namespace {

using namespace std::chrono_literals;
using core::client::InputEvent;
using core::client::InputKind;

constexpr std::uint32_t kWidth = 960, kHeight = 540;
constexpr int kBar = 30;  // rows of black above and below the picture
constexpr std::uint32_t kAux = (kWidth << 16) | kHeight;

InputEvent key_down(std::uint32_t vk) { return {InputKind::KeyDown, vk, 0, 0, 0}; }
InputEvent key_up(std::uint32_t vk) { return {InputKind::KeyUp, vk, 0, 0, 0}; }
InputEvent button_down(std::uint32_t b) { return {InputKind::ButtonDown, b, 0, 0, 0}; }
InputEvent button_up(std::uint32_t b) { return {InputKind::ButtonUp, b, 0, 0, 0}; }
InputEvent move(std::int32_t x, std::int32_t y) { return {InputKind::MouseMoveAbs, 0, x, y, kAux}; }
InputEvent scroll(std::uint32_t axis, std::int32_t delta) { return {InputKind::Scroll, axis, delta, 0, 0}; }

std::string hex_of(const InputEvent& e) {
  std::string text = core::to_hex(core::client::encode_input_event(e));
  std::ranges::transform(text, text.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

class InputX11 : public StreamWindow {
 protected:
  void open_stream(bool inhibit_shortcuts) {
    client::Settings settings;
    settings.inhibit_shortcuts = inhibit_shortcuts;
    start_host({"--mode", "960x540x30"});
    ASSERT_TRUE(connect(kWidth, kHeight, 30, settings)) << "the stream page did not come";
    // The stream 1:1 between two bars: pointer positions map to known pixels.
    GtkWidget* offload = gtk_widget_get_parent(GTK_WIDGET(picture()));
    gtk_widget_set_size_request(offload, static_cast<int>(kWidth), static_cast<int>(kHeight) + 2 * kBar);
    // The window shrinks around it; the window manager may take a while
    // before it follows a resize.
    const auto fits = [&] {
      return gtk_widget_get_width(stream_widget()) == static_cast<int>(kWidth) &&
             gtk_widget_get_height(stream_widget()) == static_cast<int>(kHeight) + 2 * kBar;
    };
    for (int attempt = 1; attempt <= 5 && !fits(); ++attempt) {
      gtk_window_set_default_size(GTK_WINDOW(state_->window.get()), attempt, attempt);
      testkit::run_until(fits, 1s);
    }
    ASSERT_TRUE(fits()) << gtk_widget_get_width(stream_widget()) << "x" << gtk_widget_get_height(stream_widget());
    activate(GTK_WINDOW(state_->window.get()));
    ASSERT_TRUE(testkit::run_until([&] { return gtk_window_is_active(GTK_WINDOW(state_->window.get())); }, 5s));
    ASSERT_TRUE(testkit::run_until([&] { return captured(); }, 5s)) << "the shown page captures";
    point_at(kWidth / 2.0, kBar + kHeight / 2.0);
    (void)host_input();
  }

  static unsigned long xid(GtkWindow* window) { return x11_window_id(window); }
  void activate(GtkWindow* window) { xdotool({"windowactivate", "--sync", std::to_string(xid(window))}); }
  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xdotool");
    const auto done = testkit::run(args, {}, 10s);
    EXPECT_EQ(done.exit_status, 0) << done.err;
    settle();
  }
  // Lets GTK take the events and the session send them.
  static void settle() { testkit::run_until([] { return false; }, 250ms); }
  // The pointer to (x, y) of the stream widget, or of another widget.
  void point_at(double x, double y) { point_at(stream_widget(), x, y); }
  void point_at(GtkWidget* widget, double x, double y) {
    GtkWidget* window = GTK_WIDGET(state_->window.get());
    const graphene_point_t in = GRAPHENE_POINT_INIT(static_cast<float>(x), static_cast<float>(y));
    graphene_point_t out;
    ASSERT_TRUE(gtk_widget_compute_point(widget, window, &in, &out));
    double sx = 0, sy = 0;
    gtk_native_get_surface_transform(GTK_NATIVE(window), &sx, &sy);
    xdotool({"mousemove", "--window", std::to_string(xid(GTK_WINDOW(window))),
             std::to_string(static_cast<int>(out.x + sx)), std::to_string(static_cast<int>(out.y + sy))});
  }

  // The input datagrams the host took since the last call. A key held long
  // enough auto-repeats (one KeyDown a repeat); the repeats are left out.
  std::vector<std::string> host_input() {
    host_->drain(300ms);
    std::vector<std::string> out;
    const auto& all = host_->events();
    for (; seen_ < all.size(); ++seen_) {
      if (all[seen_].value("event", "") != "datagram" || all[seen_].value("kind", "") != "input") continue;
      const std::string bytes = all[seen_]["bytes"].get<std::string>();
      const std::string code = bytes.substr(4, 8);
      if (bytes.starts_with("c800") && !held_keys_.insert(code).second) continue;
      if (bytes.starts_with("c801")) held_keys_.erase(code);
      out.push_back(bytes);
    }
    return out;
  }
  static std::vector<std::string> hex_all(const std::vector<InputEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(hex_of(e));
    return out;
  }
  // Without the pointer's motion, which window changes bring too.
  static std::vector<std::string> without_motion(std::vector<std::string> v) {
    std::erase_if(v, [](const std::string& d) { return d.starts_with("c803"); });
    return v;
  }
  // GTK may report the pointer again where it already is (after a click's
  // implicit grab ends); the host gets that position once more, harmlessly.
  static std::vector<std::string> without_repeated_positions(std::vector<std::string> v) {
    std::string last;
    std::erase_if(v, [&](const std::string& d) {
      if (!d.starts_with("c803")) return false;
      if (d == last) return true;
      last = d;
      return false;
    });
    return v;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::ranges::sort(v);
    return v;
  }

  bool shortcuts_inhibited() {
    gboolean inhibited = FALSE;
    g_object_get(gtk_native_get_surface(GTK_NATIVE(state_->window.get())), "shortcuts-inhibited", &inhibited, nullptr);
    return inhibited != FALSE;
  }
  bool captured() {
    GtkWidget* hint = testkit::find_first(GTK_WIDGET(visible_page()), [](GtkWidget* w) {
      return testkit::label_text(w) == client::stream::kCaptureHintText;
    });
    return hint != nullptr && !gtk_widget_get_visible(hint);
  }

  std::size_t seen_ = 0;
  std::set<std::string> held_keys_;
};

TEST_F(InputX11, KeysPointerAndWheelReachTheHostAsTheirDatagrams) {
  open_stream(true);
  EXPECT_TRUE(shortcuts_inhibited()) << "captured with the setting on";

  // Keys by their virtual-key codes (xdotool lets go of the modifier
  // first); keypad Enter is its own.
  xdotool({"key", "a", "shift+b", "KP_Enter", "Escape"});
  EXPECT_EQ(without_motion(host_input()), hex_all({key_down(0x41), key_up(0x41), key_down(0xA0), key_down(0x42), key_up(0xA0),
                                   key_up(0x42), key_down(0x6C), key_up(0x6C), key_down(0x1B), key_up(0x1B)}));
  // A key with no virtual key is swallowed.
  xdotool({"key", "XF86AudioMute"});
  EXPECT_TRUE(without_motion(host_input()).empty());

  // Motion into video pixels: inside the picture, and clamped from the bars.
  point_at(100, kBar + 200);
  EXPECT_EQ(host_input(), hex_all({move(100, 200)}));
  point_at(480, 5);
  EXPECT_EQ(host_input(), hex_all({move(480, 0)}));
  point_at(959, kBar + kHeight + 20);
  EXPECT_EQ(host_input(), hex_all({move(959, 539)}));

  // The wheel: 120 a step, vertical up positive, horizontal right positive.
  point_at(300, kBar + 100);
  (void)host_input();
  const struct {
    const char* button;
    InputEvent event;
  } wheel[] = {{"4", scroll(0, 120)}, {"5", scroll(0, -120)}, {"6", scroll(1, -120)}, {"7", scroll(1, 120)}};
  for (const auto& w : wheel) {
    SCOPED_TRACE(w.button);
    xdotool({"click", w.button});
    EXPECT_EQ(host_input(), hex_all({w.event}));
  }

  // Buttons: the position first, then the button.
  for (const char* button : {"1", "2", "3"}) {
    SCOPED_TRACE(button);
    xdotool({"click", button});
    const std::uint32_t code = static_cast<std::uint32_t>(button[0] - '0');
    EXPECT_EQ(host_input(), hex_all({move(300, 100), button_down(code), button_up(code)}));
  }

  // Released, the shortcuts are the desktop's again.
  xdotool({"key", "ctrl+alt+shift+q"});
  EXPECT_FALSE(captured());
  EXPECT_FALSE(shortcuts_inhibited());

  // The session thread is not joined: it must be over before the test ends.
  adw_navigation_view_pop(state_->nav_view.get());
  EXPECT_TRUE(testkit::run_until([&] { return !state_->busy; }, 10s));
}

// The mouse's back and forward buttons and the navigation view's keys are
// the game's while captured: they reach the host and the page stays. Only
// released does the header's back button leave the page.
TEST_F(InputX11, BackAndForwardAreTheHostsWhileCapturedAndTheHeaderBackButtonLeavesOnceReleased) {
  open_stream(false);
  const auto still_streaming = [&] {
    EXPECT_EQ(visible_tag(), client::stream::kStreamPageTag);
    EXPECT_TRUE(captured());
    EXPECT_TRUE(state_->busy);
  };

  point_at(300, kBar + 100);
  (void)host_input();
  const struct {
    const char* button;
    std::uint32_t code;
  } buttons[] = {{"8", 4}, {"9", 5}, {"8", 4}};
  for (const auto& b : buttons) {
    SCOPED_TRACE(b.button);
    xdotool({"click", b.button});
    EXPECT_EQ(without_repeated_positions(host_input()), hex_all({move(300, 100), button_down(b.code), button_up(b.code)}));
    still_streaming();
  }
  // Held across other input, back is still let go of in order.
  xdotool({"mousedown", "8", "key", "a", "mouseup", "8"});
  EXPECT_EQ(without_repeated_positions(host_input()), hex_all({move(300, 100), button_down(4), key_down(0x41), key_up(0x41), button_up(4)}));
  still_streaming();

  // The navigation view's keys: Alt+Left and Escape go to the host (xdotool
  // lets go of Alt first), the Back key (no virtual key) is swallowed.
  xdotool({"key", "alt+Left", "Escape", "XF86Back"});
  EXPECT_EQ(without_motion(host_input()), hex_all({key_down(0xA4), key_down(0x25), key_up(0xA4), key_up(0x25),
                                                   key_down(0x1B), key_up(0x1B)}));
  still_streaming();
  xdotool({"click", "1"});
  EXPECT_EQ(without_repeated_positions(host_input()), hex_all({move(300, 100), button_down(1), button_up(1)})) << "input still flows";

  // Released, the header's back button ends the session.
  xdotool({"key", "ctrl+alt+shift+q"});
  ASSERT_FALSE(captured());
  GtkWidget* back = testkit::find_first(GTK_WIDGET(visible_page()), [](GtkWidget* w) {
    const char* action = GTK_IS_ACTIONABLE(w) ? gtk_actionable_get_action_name(GTK_ACTIONABLE(w)) : nullptr;
    return action != nullptr && std::string_view(action) == "navigation.pop" && gtk_widget_get_mapped(w);
  });
  ASSERT_NE(back, nullptr) << "the header shows a back button";
  point_at(back, gtk_widget_get_width(back) / 2.0, gtk_widget_get_height(back) / 2.0);
  xdotool({"click", "1"});
  EXPECT_TRUE(testkit::run_until([&] { return !state_->busy; }, 10s)) << "leaving the page ends the session";
  EXPECT_NE(visible_tag(), client::stream::kStreamPageTag);
}

TEST_F(InputX11, TheReleaseChordFocusLossAndLeavingThePageLetGoOfEverything) {
  open_stream(false);
  EXPECT_FALSE(shortcuts_inhibited()) << "the setting is off";

  // The chord: the modifiers were sent on their way down; Q releases them
  // (and the held key) and sends nothing itself.
  xdotool({"keydown", "b"});
  xdotool({"keydown", "Control_L", "keydown", "Alt_L", "keydown", "Shift_L", "key", "q"});
  const auto chord = without_motion(host_input());
  ASSERT_EQ(chord.size(), 8u);
  EXPECT_EQ(std::vector(chord.begin(), chord.begin() + 4),
            hex_all({key_down(0x42), key_down(0xA2), key_down(0xA4), key_down(0xA0)}));
  EXPECT_EQ(sorted(std::vector(chord.begin() + 4, chord.end())),
            sorted(hex_all({key_up(0x42), key_up(0xA2), key_up(0xA4), key_up(0xA0)})));
  EXPECT_FALSE(captured());
  xdotool({"keyup", "Shift_L", "keyup", "Alt_L", "keyup", "Control_L", "keyup", "b"});
  EXPECT_TRUE(without_motion(host_input()).empty()) << "nothing is due any more";

  // The first click captures and is not forwarded.
  point_at(10, kBar + 10);
  (void)host_input();
  xdotool({"click", "1"});
  EXPECT_TRUE(captured());
  EXPECT_TRUE(without_motion(host_input()).empty());

  // Focus goes to another window: a held key and button are let go.
  xdotool({"keydown", "c", "mousedown", "1"});
  const auto held = host_input();
  ASSERT_GE(held.size(), 3u);
  EXPECT_EQ(std::vector(held.begin(), held.begin() + 3), hex_all({key_down(0x43), move(10, 10), button_down(1)}));
  GtkWidget* other = gtk_window_new();
  gtk_window_present(GTK_WINDOW(other));
  ASSERT_TRUE(testkit::run_until([&] { return gtk_widget_get_mapped(other); }));
  activate(GTK_WINDOW(other));
  ASSERT_TRUE(testkit::run_until([&] { return !gtk_window_is_active(GTK_WINDOW(state_->window.get())); }, 5s));
  settle();
  EXPECT_EQ(without_motion(host_input()), hex_all({key_up(0x43), button_up(1)}));
  xdotool({"keyup", "c", "mouseup", "1"});
  EXPECT_TRUE(without_motion(host_input()).empty());
  gtk_window_destroy(GTK_WINDOW(other));

  // Back, captured by a click, a key held, and the page left.
  activate(GTK_WINDOW(state_->window.get()));
  xdotool({"click", "1"});
  ASSERT_TRUE(captured());
  xdotool({"keydown", "d"});
  EXPECT_EQ(without_motion(host_input()), hex_all({key_down(0x44)}));
  adw_navigation_view_pop(state_->nav_view.get());
  settle();
  EXPECT_EQ(without_motion(host_input()), hex_all({key_up(0x44)}));
  xdotool({"keyup", "d"});
  ASSERT_TRUE(testkit::run_until([&] { return !state_->busy; }, 10s));
}

}  // namespace
}  // namespace lumivar::test
