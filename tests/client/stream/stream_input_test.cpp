// The capture state machine and the handlers, called as GTK calls them, on
// a real page in a real window; what the handlers push is recorded.

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/stream/pointer_map.h"
#include "client/stream/stream_input.h"
#include "client/stream/stream_page.h"
#include "tests/testkit/gtk_main_loop.h"

namespace lumivar::client::stream {
namespace {

using core::client::InputEvent;
using core::client::InputKind;

constexpr unsigned kA = 30 + 8;  // hardware keycodes: evdev + 8
constexpr unsigned kQ = 16 + 8;
constexpr unsigned kLeftCtrl = 29 + 8;
constexpr unsigned kLeftAlt = 56 + 8;
constexpr unsigned kLeftShift = 42 + 8;
constexpr unsigned kKeypadEnter = 96 + 8;
constexpr unsigned kMute = 113 + 8;
constexpr auto kNoMods = static_cast<GdkModifierType>(0);
// The three modifiers of the capture chord together, as the state that comes with the final Q.
constexpr auto kChordMods = static_cast<GdkModifierType>(GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_ALT_MASK);

// Every field not under test is zero, so comparing whole events with == also fails when a handler
// leaves a stray coordinate or aux value in a key event.
InputEvent key(InputKind kind, std::uint32_t vk) { return {.kind = kind, .code = vk, .x = 0, .y = 0, .aux = 0}; }
InputEvent button(InputKind kind, std::uint32_t code) { return {.kind = kind, .code = code, .x = 0, .y = 0, .aux = 0}; }

// Each test gets a fresh, released StreamInput on a page whose window is built but not shown.
// Tests that depend on a real widget size or on mapping must present the window themselves.
class StreamInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTK owns the first reference to a toplevel, so the window goes away only through
    // gtk_window_destroy in TearDown, not by dropping this pointer.
    window_ = gtk::retain(GTK_WINDOW(gtk_window_new()));
    gtk_window_set_default_size(window_.get(), 1280, 720);
    page_ = build_stream_page("test");
    GtkWidget* nav = adw_navigation_view_new();
    adw_navigation_view_add(ADW_NAVIGATION_VIEW(nav), page_.page.get());
    gtk_window_set_child(window_.get(), nav);
    // Both callbacks reach back into the fixture: sent events land in sent_ in the order they are
    // made, and the mode is read from mode_ whenever the input asks for it.
    input_ = std::make_shared<StreamInput>(
        InputTarget{.send = [this](const InputEvent& e) { sent_.push_back(e); }, .mode = [this] { return mode_; }},
        window_.get(), widget(), GTK_WIDGET(page_.capture_hint.get()), true);
  }
  void TearDown() override {
    // The fixture's hold on the input goes first, since the input was built on raw pointers to the
    // window and to widgets inside it.
    input_.reset();
    gtk_window_destroy(window_.get());
    // Work that the destruction left queued on the main loop runs now and not in the middle of the
    // next test.
    testkit::run_pending();
  }

  GtkWidget* widget() { return GTK_WIDGET(page_.stream_widget.get()); }
  bool hint_visible() { return gtk_widget_get_visible(GTK_WIDGET(page_.capture_hint.get())); }
  // Gives "" both for a widget without a cursor of its own and for a cursor without a name, so
  // "none" can only mean the hidden cursor.
  std::string cursor_name() {
    GdkCursor* cursor = gtk_widget_get_cursor(widget());
    return cursor != nullptr && gdk_cursor_get_name(cursor) != nullptr ? gdk_cursor_get_name(cursor) : "";
  }
  // Empties the record as it returns it, so each check sees only the events since the last call. A
  // bare take() throws away events a test does not care about.
  std::vector<InputEvent> take() { return std::exchange(sent_, {}); }
  // The set of a release burst, whose order is not fixed.
  static std::vector<InputEvent> sorted(std::vector<InputEvent> v) {
    // Kind decides before code, so expected lists must be written in that order: key releases by
    // rising code, then button releases.
    std::sort(v.begin(), v.end(), [](const InputEvent& a, const InputEvent& b) {
      return std::tie(a.kind, a.code) < std::tie(b.kind, b.code);
    });
    return v;
  }

  gtk::ObjectPtr<GtkWindow> window_;
  StreamPage page_;
  std::shared_ptr<StreamInput> input_;
  std::vector<InputEvent> sent_;
  core::Mode mode_{1920, 1080, 60};
};

TEST_F(StreamInputTest, KeysGoToTheHostOnlyWhileCaptured) {
  EXPECT_FALSE(input_->on_key_pressed('a', kA, kNoMods)) << "released: GTK goes on with the key";
  input_->capture_input();
  // Auto-repeat: one KeyDown per repeat, one KeyUp at the end.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(input_->on_key_pressed('a', kA, kNoMods));
  input_->on_key_released(kA);
  // The key is no longer held, so a second release must add nothing: three presses and two
  // releases make four events, not five.
  input_->on_key_released(kA);
  EXPECT_EQ(take(), (std::vector<InputEvent>{key(InputKind::KeyDown, 0x41), key(InputKind::KeyDown, 0x41),
                                             key(InputKind::KeyDown, 0x41), key(InputKind::KeyUp, 0x41)}));

  EXPECT_TRUE(input_->on_key_pressed(GDK_KEY_KP_Enter, kKeypadEnter, kNoMods));
  input_->on_key_released(kKeypadEnter);
  EXPECT_EQ(take(), (std::vector<InputEvent>{key(InputKind::KeyDown, 0x6C), key(InputKind::KeyUp, 0x6C)}));

  // Keys the host has no code for are swallowed, not passed on.
  EXPECT_TRUE(input_->on_key_pressed(GDK_KEY_AudioMute, kMute, kNoMods));
  // A key that sent no KeyDown must not send a KeyUp either.
  input_->on_key_released(kMute);
  // Keycode 7 lies below the offset of 8, so taking the offset away has no valid evdev code as its
  // result. The press must still be swallowed quietly.
  EXPECT_TRUE(input_->on_key_pressed(0, 7, kNoMods));
  input_->on_key_released(7);
  EXPECT_TRUE(take().empty());
}

TEST_F(StreamInputTest, AKeyPressedWhileReleasedIsNotLetGoAtTheHost) {
  EXPECT_FALSE(input_->on_key_pressed('a', kA, kNoMods));
  input_->capture_input();
  // The press went to GTK and was not noted as held, so this release finds nothing to let go of.
  // Otherwise the host would get a KeyUp without a KeyDown.
  input_->on_key_released(kA);
  EXPECT_TRUE(take().empty());
}

TEST_F(StreamInputTest, TheReleaseChordLetsGoOfTheModifiersItself) {
  input_->capture_input();
  // GTK reports the modifier state from before the event, so Ctrl arrives with no modifiers, Alt
  // with Ctrl, and Shift with Ctrl and Alt.
  EXPECT_TRUE(input_->on_key_pressed(GDK_KEY_Control_L, kLeftCtrl, kNoMods));
  EXPECT_TRUE(input_->on_key_pressed(GDK_KEY_Alt_L, kLeftAlt, GDK_CONTROL_MASK));
  EXPECT_TRUE(input_->on_key_pressed(GDK_KEY_Shift_L, kLeftShift,
                                     static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_ALT_MASK)));
  EXPECT_EQ(take(), (std::vector<InputEvent>{key(InputKind::KeyDown, 0xA2), key(InputKind::KeyDown, 0xA4),
                                             key(InputKind::KeyDown, 0xA0)}));
  // Q under Shift arrives as the capital.
  EXPECT_TRUE(input_->on_key_pressed(GDK_KEY_Q, kQ, kChordMods));
  EXPECT_FALSE(input_->captured());
  // The Q completes the chord and is not sent, so only the three modifiers already down at the
  // host need a KeyUp. Without these they would stay held there, as the user lets go of them only
  // after capture has ended.
  EXPECT_EQ(sorted(take()), (std::vector<InputEvent>{key(InputKind::KeyUp, 0xA0), key(InputKind::KeyUp, 0xA2),
                                                     key(InputKind::KeyUp, 0xA4)}));
  for (unsigned k : {kQ, kLeftShift, kLeftAlt, kLeftCtrl}) input_->on_key_released(k);
  EXPECT_TRUE(take().empty()) << "the physical releases send nothing more";

  // The same chord captures again, further modifiers notwithstanding.
  EXPECT_TRUE(input_->on_key_pressed(GDK_KEY_q, kQ, static_cast<GdkModifierType>(kChordMods | GDK_SUPER_MASK)));
  EXPECT_TRUE(input_->captured());
  // Capturing by the chord sends neither the q nor a KeyDown for the modifiers in its state.
  EXPECT_TRUE(take().empty());
}

TEST_F(StreamInputTest, F11IsTheWindowsWhateverTheState) {
  // Released has to come first: both passes share one input_, and nothing in the loop releases it
  // again.
  for (bool captured : {false, true}) {
    SCOPED_TRACE(captured);
    if (captured) input_->capture_input();
    EXPECT_TRUE(input_->on_key_pressed(GDK_KEY_F11, 87 + 8, kNoMods));
    EXPECT_TRUE(input_->on_key_pressed(GDK_KEY_F11, 87 + 8, GDK_CONTROL_MASK));
    input_->on_key_released(87 + 8);
    EXPECT_TRUE(take().empty());
  }
}

TEST_F(StreamInputTest, TheFirstClickCapturesAndTheNextIsForwarded) {
  gtk_window_present(window_.get());
  // The widget's size is 0 until the main loop has laid out the window, and the pointer positions
  // below are worked out from that size.
  ASSERT_TRUE(testkit::run_until([&] { return gtk_widget_get_width(widget()) > 0; }));
  const int ww = gtk_widget_get_width(widget());
  const int wh = gtk_widget_get_height(widget());

  ASSERT_FALSE(input_->captured());
  EXPECT_FALSE(input_->on_button_pressed(1, 10, 10)) << "released, no press is kept from the window";
  // Capture is checked only after the release, so the test leaves open which half of the click
  // captures. Neither half may reach the host.
  input_->on_button_released(1);
  EXPECT_TRUE(input_->captured());
  EXPECT_TRUE(take().empty()) << "the capturing click is not forwarded";

  // Even while captured, an ordinary button returns false and GTK goes on with the press; only
  // back and forward are claimed, further down.
  EXPECT_FALSE(input_->on_button_pressed(3, ww / 2.0, wh / 2.0));
  input_->on_button_released(3);
  // The expected move comes from the same helper, so this checks that the right mode, size and
  // position are used, not the mapping itself. The move precedes the ButtonDown so that the host
  // clicks where the pointer is; the release sends no move.
  const InputEvent centre = pointer_abs_event(mode_, ww, wh, ww / 2.0, wh / 2.0);
  EXPECT_EQ(take(), (std::vector<InputEvent>{centre, button(InputKind::ButtonDown, 3), button(InputKind::ButtonUp, 3)}));

  // GDK 8 and 9 are back and forward; 4 to 7 (old wheel buttons) only move.
  for (unsigned b : {4u, 5u, 6u, 7u}) {
    input_->on_button_pressed(b, 0, 0);
    input_->on_button_released(b);
  }
  // One move for each press and nothing for the releases: four buttons, four events.
  const auto moves = take();
  EXPECT_EQ(moves.size(), 4u);
  for (const auto& e : moves) EXPECT_EQ(e.kind, InputKind::MouseMoveAbs);
  // Captured, back and forward are kept from the navigation view.
  EXPECT_TRUE(input_->on_button_pressed(8, 0, 0));
  EXPECT_TRUE(input_->on_button_pressed(9, 0, 0));
  input_->on_button_released(9);
  input_->on_button_released(8);
  const auto back_forward = take();
  // In order: move, down 4, move, down 5, up 5, up 4. GDK's 8 and 9 become the host's 4 and 5, and
  // the indices below rely on each press sending its move first.
  ASSERT_EQ(back_forward.size(), 6u);
  EXPECT_EQ(back_forward[1], button(InputKind::ButtonDown, 4));
  EXPECT_EQ(back_forward[3], button(InputKind::ButtonDown, 5));
  EXPECT_EQ(back_forward[4], button(InputKind::ButtonUp, 5));
  EXPECT_EQ(back_forward[5], button(InputKind::ButtonUp, 4));
}

TEST_F(StreamInputTest, MotionAndWheelOnlyWhileCaptured) {
  input_->on_motion(5, 5);
  EXPECT_FALSE(input_->on_scroll(0, 1));
  EXPECT_TRUE(take().empty());
  input_->capture_input();
  input_->on_motion(5, 5);
  EXPECT_TRUE(input_->on_scroll(-1, 1));
  const auto sent = take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].kind, InputKind::MouseMoveAbs);
  // Width in the upper 16 bits and height in the lower, matching mode_: 1920 * 65536 + 1080 =
  // 125830200.
  EXPECT_EQ(sent[0].aux, (1920u << 16) | 1080u);
  // One step counts 120 and travels in x for either axis. The vertical step changes sign and the
  // horizontal one keeps it, so dx = -1 and dy = 1 both arrive as -120.
  EXPECT_EQ(sent[1], (InputEvent{.kind = InputKind::Scroll, .code = 0, .x = -120, .y = 0, .aux = 0}));
  EXPECT_EQ(sent[2], (InputEvent{.kind = InputKind::Scroll, .code = 1, .x = -120, .y = 0, .aux = 0}));
}

TEST_F(StreamInputTest, CapturingHidesTheCursorAndTheHintAndReleasingLetsGoOfEverything) {
  EXPECT_FALSE(hint_visible()) << "hidden until the first release";
  input_->capture_input();
  EXPECT_EQ(cursor_name(), "none");
  EXPECT_FALSE(hint_visible());

  input_->on_key_pressed('a', kA, kNoMods);
  input_->on_key_pressed(GDK_KEY_Shift_L, kLeftShift, kNoMods);
  input_->on_button_pressed(1, 0, 0);
  // Drops the presses, so that the next take holds only what the release itself sends.
  take();
  input_->release_input();
  EXPECT_EQ(cursor_name(), "");
  EXPECT_TRUE(hint_visible());
  EXPECT_EQ(sorted(take()), (std::vector<InputEvent>{key(InputKind::KeyUp, 0x41), key(InputKind::KeyUp, 0xA0),
                                                     button(InputKind::ButtonUp, 1)}));
  input_->on_key_released(kA);
  input_->on_button_released(1);
  EXPECT_TRUE(take().empty()) << "released once only";

  input_->release_input();
  EXPECT_TRUE(take().empty()) << "releasing twice does nothing";
}

TEST_F(StreamInputTest, MappingCapturesUnmappingAndLosingFocusRelease) {
  gtk_window_present(window_.get());
  // Mapping the stream widget captures; it arrives through "map" once the
  // handlers are attached.
  attach_stream_controllers(input_, widget());
  // Presenting the window may have mapped the widget before the handlers were attached. Hiding and
  // showing it makes GTK emit "map" once more.
  gtk_widget_set_visible(widget(), FALSE);
  gtk_widget_set_visible(widget(), TRUE);
  ASSERT_TRUE(testkit::run_until([&] { return gtk_widget_get_mapped(widget()); }));
  EXPECT_TRUE(input_->captured());
  input_->on_key_pressed('a', kA, kNoMods);
  take();
  gtk_widget_set_visible(widget(), FALSE);
  // Hiding unmaps the widget within the call, so the release has happened already, without a turn
  // of the main loop.
  EXPECT_FALSE(input_->captured());
  EXPECT_EQ(take(), (std::vector<InputEvent>{key(InputKind::KeyUp, 0x41)}));

  // Losing the window's focus releases; regaining it does not capture.
  input_->capture_input();
  input_->on_button_pressed(2, 0, 0);
  take();
  ASSERT_FALSE(gtk_window_is_active(window_.get())) << "no window manager here: never active";
  // The handler is told nothing about the new state and has to ask the window, so calling it on an
  // inactive window plays the loss of focus.
  input_->on_window_active_changed();
  EXPECT_FALSE(input_->captured());
  EXPECT_EQ(take(), (std::vector<InputEvent>{button(InputKind::ButtonUp, 2)}));
}

}  // namespace
}  // namespace lumivar::client::stream
