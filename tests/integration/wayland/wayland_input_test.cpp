// Keyboard and pointer over the stream page on a Wayland desktop, as mutter
// delivers them from real evdev codes and absolute pointer positions: the
// test host must receive exactly the input records they stand for, and
// while input is captured the compositor's own shortcuts must reach the
// host instead of the compositor.

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <span>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/known_hosts.h"
#include "client/settings.h"
#include "core/client/datagram_formats.h"
#include "core/support/hex.h"
#include "tests/client/temp_home.h"
#include "tests/integration/testhost/testhost_process.h"
#include "tests/testkit/child_process.h"
#include "tests/testkit/desktop.h"
#include "tests/testkit/mutter_input.h"
#include "tests/testkit/sandbox.h"

namespace lumivar {
namespace {

using namespace std::chrono_literals;
using core::client::InputEvent;
using core::client::InputKind;
using json = nlohmann::json;
using testkit::Desktop;

// The stream's mode; the window is fullscreen on mutter's 1280x800 monitor,
// so the picture fills its width with bars of 40 rows above and below.
constexpr std::uint32_t kVideoWidth = 1280, kVideoHeight = 720;
constexpr std::uint32_t kModeAux = kVideoWidth << 16 | kVideoHeight;

// evdev codes (linux/input-event-codes.h).
constexpr std::uint32_t kKeyEsc = 1, kKey1 = 2, kKeyEnter = 28, kKeyA = 30, kKeyLeftShift = 42, kKeyLeftAlt = 56,
                        kKeySpace = 57, kKeyF4 = 62, kKeyF5 = 63, kKeyRightCtrl = 97, kKeyLeft = 105,
                        kKeyLeftMeta = 125;
constexpr std::int32_t kBtnLeft = 0x110, kBtnRight = 0x111, kBtnMiddle = 0x112, kBtnExtra = 0x114;

std::string record(const InputEvent& e) { return core::to_hex(core::client::encode_input_event(e)); }
std::string key(InputKind kind, std::uint32_t vk) { return record({.kind = kind, .code = vk, .x = 0, .y = 0, .aux = 0}); }
std::string move(std::int32_t x, std::int32_t y) {
  return record({.kind = InputKind::MouseMoveAbs, .code = 0, .x = x, .y = y, .aux = kModeAux});
}
std::string button(InputKind kind, std::uint32_t code) {
  return record({.kind = kind, .code = code, .x = 0, .y = 0, .aux = 0});
}
std::string scroll(std::uint32_t axis, std::int32_t amount) {
  return record({.kind = InputKind::Scroll, .code = axis, .x = amount, .y = 0, .aux = 0});
}
bool is_move(const std::string& hex) { return hex.starts_with(record({.kind = InputKind::MouseMoveAbs}).substr(0, 4)); }

class WaylandInput : public client::testing::TempHome {
 protected:
  // Discovery binds the mDNS port: a network of this test's own keeps it
  // off the machine's links.
  static void SetUpTestSuite() { ASSERT_TRUE(testkit::enter_private_network()); }

  void SetUp() override {
    TempHome::SetUp();
    desktop_.emplace(Desktop::Options{.server = Desktop::Server::MutterWayland});
    ASSERT_TRUE(desktop_->up()) << desktop_->error();
  }
  void TearDown() override {
    if (client_) client_->stop();
    client_.reset();
    host_.reset();
    input_.reset();
    desktop_.reset();
    TempHome::TearDown();
  }

  // The test host streaming its pattern to a fullscreen window that was
  // started with --connect and knows the host's fingerprint.
  void start_streaming(bool inhibit_shortcuts) {
    host_.emplace(std::vector<std::string>{"--video", "hevc", "--mode", "1280x720x30", "--fps", "30", "--frames", "1800"});
    ASSERT_NE(host_->port(), 0);
    client::KnownHost saved{.name = "test host", .addr = "127.0.0.1", .port = host_->port(),
                            .fp_hex = host_->fingerprint_hex(), .paired = true};
    ASSERT_TRUE(client::save_known_hosts(std::span(&saved, 1)).has_value());
    client::Settings settings;
    settings.width = kVideoWidth;
    settings.height = kVideoHeight;
    settings.refresh_hz = 30;
    settings.inhibit_shortcuts = inhibit_shortcuts;
    client::save_settings(settings);

    testkit::EnvChanges env = desktop_->environment();
    env["HOME"] = home().string();
    env["NO_COLOR"] = "1";
    env["LUMIVAR_LOG"] = "info,lumivar_client::app=debug";
    client_ = std::make_unique<testkit::Background>(
        std::vector<std::string>{LUMIVAR_EXE, "--fullscreen", "--connect", "127.0.0.1:" + std::to_string(host_->port())},
        env);
    ASSERT_TRUE(host_->wait_event("port_announce", 30s)) << client_log();
    host_->say("stream");
    ASSERT_TRUE(wait_client_line("pushing stream page", 30s)) << client_log();

    input_.emplace(desktop_->session_bus());
    ASSERT_EQ(input_->error(), "");
    ASSERT_TRUE(wait_until_input_flows()) << client_log();
  }

  bool wait_client_line(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (const auto& l : client_->lines())
      if (l.find(text) != std::string::npos) return true;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto line = client_->next_line(100ms);
      if (line && line->find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string client_log() const {
    std::string out;
    for (const auto& l : client_->lines()) out += l + "\n";
    return out;
  }

  // Every input record the host logged after the first `from` of them.
  std::vector<std::string> input_records(std::size_t from = 0) const {
    std::vector<std::string> out;
    for (const json& e : host_->events())
      if (e.value("event", "") == "datagram" && e.value("kind", "") == "input") out.push_back(e.value("bytes", ""));
    out.erase(out.begin(), out.begin() + static_cast<long>(std::min(from, out.size())));
    return out;
  }
  std::size_t input_count() const { return input_records().size(); }

  // What arrives once `act` has run: at least `want` records (waited for up
  // to 10 s, so a slow machine only makes it slower), and whatever else
  // comes while the host stays quiet for a moment after them.
  std::vector<std::string> records_of(const std::function<void()>& act, std::size_t want) {
    const std::size_t from = input_count();
    act();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (input_count() - from < want && std::chrono::steady_clock::now() < deadline) host_->drain(50ms);
    settle();
    return input_records(from);
  }

  // Waits until no input record has come for 300 ms.
  void settle() {
    for (std::size_t seen = input_count();;) {
      host_->drain(300ms);
      const std::size_t now = input_count();
      if (now == seen) return;
      seen = now;
    }
  }

  // mutter drops what is sent before the window is active: tap a key until
  // the host hears it.
  bool wait_until_input_flows() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!input_->tap(kKeyA)) return false;
      host_->drain(250ms);
      const auto all = input_records();
      if (std::ranges::find(all, key(InputKind::KeyUp, 'A')) != all.end()) {
        settle();
        return true;
      }
    }
    return false;
  }

  // The last pointer position the host was told of in `records`.
  static std::optional<std::string> last_move(const std::vector<std::string>& records) {
    for (auto it = records.rbegin(); it != records.rend(); ++it)
      if (is_move(*it)) return *it;
    return std::nullopt;
  }

  std::optional<Desktop> desktop_;
  std::optional<test::TestHostProcess> host_;
  std::unique_ptr<testkit::Background> client_;
  std::optional<testkit::MutterInput> input_;
};

TEST_F(WaylandInput, KeysButtonsPointerAndWheelReachTheHostAsTheirRecords) {
  ASSERT_NO_FATAL_FAILURE(start_streaming(true));

  // Keys: each tap is its virtual key's KeyDown, then its KeyUp.
  struct KeyCase {
    std::uint32_t evdev;
    std::uint32_t vk;
  };
  for (const KeyCase k : {KeyCase{kKeyA, 'A'}, {kKey1, '1'}, {kKeyEnter, 0x0D}, {kKeySpace, 0x20}, {kKeyEsc, 0x1B},
                          {kKeyF5, 0x74}, {kKeyLeft, 0x25}, {kKeyLeftShift, 0xA0}, {kKeyRightCtrl, 0xA3}}) {
    const auto got = records_of([&] { ASSERT_TRUE(input_->tap(k.evdev)) << input_->error(); }, 2);
    EXPECT_EQ(got, (std::vector{key(InputKind::KeyDown, k.vk), key(InputKind::KeyUp, k.vk)})) << "evdev " << k.evdev;
  }

  // Pointer positions on the monitor become video pixels of the letterboxed
  // picture: the bars clamp to the picture's edge rows.
  struct MoveCase {
    double x, y;
    std::int32_t column, row;
  };
  // (mutter starts the pointer in the monitor's middle: that comes last.)
  // The first motion brings the pointer into the window, which GTK reports
  // as entering it, not as a motion.
  ASSERT_TRUE(input_->move_to(200, 500));
  settle();
  for (const MoveCase m : {MoveCase{321, 221, 321, 181}, {0, 40, 0, 0}, {100, 10, 100, 0}, {1279, 799, 1279, 719},
                           {900, 759, 900, 719}, {640, 400, 640, 360}}) {
    const auto got = records_of([&] { ASSERT_TRUE(input_->move_to(m.x, m.y)) << input_->error(); }, 1);
    EXPECT_EQ(last_move(got), move(m.column, m.row)) << m.x << "," << m.y;
  }

  // Buttons: the position first, then the host's button code, down and up
  // (GTK may report the unchanged position again after the release).
  ASSERT_TRUE(input_->move_to(600, 300));
  ASSERT_TRUE(input_->move_to(640, 400));
  settle();
  struct ButtonCase {
    std::int32_t evdev;
    std::uint32_t code;
  };
  // The back button (BTN_SIDE, GDK 8) is left out: the window's page stack
  // takes it as "go back" too, and what reaches the host after it is not
  // yet settled.
  for (const ButtonCase b : {ButtonCase{kBtnLeft, 1}, {kBtnMiddle, 2}, {kBtnRight, 3}, {kBtnExtra, 5}}) {
    const auto got = records_of([&] {
      ASSERT_TRUE(input_->button(b.evdev, true)) << input_->error();
      ASSERT_TRUE(input_->button(b.evdev, false)) << input_->error();
    }, 3);
    ASSERT_FALSE(got.empty()) << "button " << b.evdev;
    EXPECT_EQ(got.front(), move(640, 360)) << "button " << b.evdev;
    std::vector<std::string> buttons;
    for (const auto& r : got) {
      if (is_move(r)) {
        EXPECT_EQ(r, move(640, 360)) << "button " << b.evdev;
      } else {
        buttons.push_back(r);
      }
    }
    EXPECT_EQ(buttons, (std::vector{button(InputKind::ButtonDown, b.code), button(InputKind::ButtonUp, b.code)}))
        << "button " << b.evdev;
  }

  // Wheel: 120 per step, downward negative; horizontal on axis 1. Two
  // steps at once may come as one record of 240 or as two of 120.
  struct WheelCase {
    std::uint32_t axis;
    std::int32_t steps;
    std::int32_t per_step;
  };
  for (const WheelCase w : {WheelCase{0, 1, -120}, {0, -1, 120}, {0, 2, -120}, {1, 1, 120}, {1, -1, -120}}) {
    const auto got = records_of([&] { ASSERT_TRUE(input_->scroll(w.axis, w.steps)) << input_->error(); }, 1);
    std::vector<std::string> scrolls;
    std::ranges::copy_if(got, std::back_inserter(scrolls), [](const std::string& r) { return !is_move(r); });
    const std::vector<std::string> whole{scroll(w.axis, w.per_step * w.steps)};
    const std::vector<std::string> stepwise(static_cast<std::size_t>(std::abs(w.steps)), scroll(w.axis, w.per_step));
    EXPECT_TRUE(scrolls == whole || scrolls == stepwise)
        << "axis " << w.axis << " steps " << w.steps << ": " << testing::PrintToString(scrolls);
  }
}

// With the setting on, capture inhibits the compositor's shortcuts: Super
// and Alt+F4 go to the host and the window stays. With it off, mutter takes
// Alt+F4 for itself and closes the window.
TEST_F(WaylandInput, CapturedInputInhibitsTheCompositorsShortcuts) {
  ASSERT_NO_FATAL_FAILURE(start_streaming(true));
  auto got = records_of([&] { ASSERT_TRUE(input_->tap(kKeyLeftMeta)); }, 2);
  EXPECT_EQ(got, (std::vector{key(InputKind::KeyDown, 0x5B), key(InputKind::KeyUp, 0x5B)}));
  got = records_of([&] {
    ASSERT_TRUE(input_->key(kKeyLeftAlt, true));
    ASSERT_TRUE(input_->tap(kKeyF4));
    ASSERT_TRUE(input_->key(kKeyLeftAlt, false));
  }, 4);
  EXPECT_EQ(got, (std::vector{key(InputKind::KeyDown, 0xA4), key(InputKind::KeyDown, 0x73), key(InputKind::KeyUp, 0x73),
                              key(InputKind::KeyUp, 0xA4)}));
  EXPECT_FALSE(client_->wait_exit(1s).has_value()) << "the window was closed";
}

TEST_F(WaylandInput, WithoutInhibitionTheCompositorTakesItsShortcut) {
  ASSERT_NO_FATAL_FAILURE(start_streaming(false));
  ASSERT_TRUE(input_->key(kKeyLeftAlt, true));
  ASSERT_TRUE(input_->tap(kKeyF4));
  ASSERT_TRUE(input_->key(kKeyLeftAlt, false));
  EXPECT_TRUE(client_->wait_exit(10s).has_value()) << "mutter did not close the window on Alt+F4\n" << client_log();
  settle();
  const auto all = input_records();
  EXPECT_EQ(std::ranges::find(all, key(InputKind::KeyDown, 0x73)), all.end()) << "F4 reached the host";
}

}  // namespace
}  // namespace lumivar
