// What a virtual pad's buttons, sticks, triggers, touchpad and motion
// sensors become in the attached session's queues.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "tests/client/gamepad/gamepad_test_support.h"
#include "tests/testkit/service_driver.h"
#include "tests/testkit/virtual_pad.h"

namespace lumivar::client::gamepad {
namespace {

using namespace std::chrono_literals;
using core::client::Motion;
using core::client::Touchpad;
using testing::axis;
using testing::button;
using testing::LogCapture;
using testing::QueueSession;
using testkit::PadModel;
using testkit::RunningService;
using testkit::VirtualPad;

// Codes on the host's side, one bit for each button. They are unrelated to SDL's running numbers
// below: SDL's button 0 is sent as 0x1000.
constexpr std::uint32_t kA = 0x1000, kB = 0x2000, kX = 0x4000;
constexpr std::uint32_t kL1 = 0x0100, kR1 = 0x0200, kStart = 0x0010, kSelect = 0x0020;
// SDL button numbers.
constexpr int kSouth = 0, kEast = 1, kWest = 2, kBack = 4, kGuide = 5, kStartButton = 6, kLeftShoulder = 9,
              kRightShoulder = 10;

// One pad plugged in, primed, and forwarded into a queue session.
class PadInput : public ::testing::Test {
 protected:
  // Leaves the pad attached and the queue empty, so a test may compare what it takes with exact
  // lists.
  void plug(const PadModel& model) {
    ASSERT_TRUE(step([&] { pad = VirtualPad::attach(model); }));
    ASSERT_NE(pad, nullptr);
    // Priming comes before the attach, so that the records it may cause have no session to go to.
    for (int i = 0; i < VirtualPad::kPrimeSteps; ++i) ASSERT_TRUE(step([this, i] { pad->prime(i); }));
    service.send(AttachCmd{q.session});
    ASSERT_TRUE(service.driver().sync());
    // Attaching alone must send nothing either; the axis values follow when they next change.
    ASSERT_TRUE(q.take_input().empty());
  }
  // Runs a change to the pad through the service's driver and returns false if that failed.
  bool step(std::function<void()> f) { return service.driver().run(std::move(f)); }
  bool sync() { return service.driver().sync(); }

  // The queues are declared first and so outlive the service and the pad.
  QueueSession q = QueueSession::open();
  RunningService service;
  std::unique_ptr<VirtualPad> pad;
};

class PadInputOfEachMake : public PadInput, public ::testing::WithParamInterface<PadModel> {
 protected:
  // Each test of this suite starts with its make already plugged in, primed and attached.
  void SetUp() override { plug(GetParam()); }
};

// Buttons that the host has no code for must vanish without a record, and the mapping is the same
// for all makes.
TEST_P(PadInputOfEachMake, ForwardedButtonsGetTheirCodesAndTheOthersAreDropped) {
  // SDL button number -> the host's code; nullopt: never sent.
  const std::vector<std::pair<int, std::optional<std::uint32_t>>> cases = {
      {0, 0x1000},       {1, 0x2000},       {2, 0x4000},       {3, 0x8000},       {4, 0x0020},   {5, 0x0400},
      {6, 0x0010},       {7, 0x0040},       {8, 0x0080},       {9, 0x0100},       {10, 0x0200},  {11, 0x0001},
      {12, 0x0002},      {13, 0x0004},      {14, 0x0008},      {15, std::nullopt}, {16, std::nullopt},
      {17, std::nullopt}, {18, std::nullopt}, {19, std::nullopt}, {20, 0x100000}, {21, std::nullopt},
      {22, std::nullopt}, {23, std::nullopt}, {24, std::nullopt}, {25, std::nullopt},
  };
  for (const auto& [b, code] : cases) {
    // Press and release are separate steps, so that both changes are seen.
    ASSERT_TRUE(step([&, b] { pad->button(b, true); }));
    ASSERT_TRUE(step([&, b] { pad->button(b, false); }));
    if (code) {
      // SDL holds a guide release back for a while.
      EXPECT_EQ(q.next_input(2, 2s), (std::vector{button(*code, true), button(*code, false)})) << "button " << b;
    } else {
      // Nothing is due for these, so there is no record to wait for; after a sync the queue has to
      // be empty.
      ASSERT_TRUE(sync());
      EXPECT_TRUE(q.take_input().empty()) << "button " << b;
    }
  }
}

// The rows build on each other: whether a value is sent depends on the last one sent for the same
// axis, so they cannot be reordered freely.
TEST_P(PadInputOfEachMake, SticksPointUpTriggersAreScaledAndOnlyChangesAreSent) {
  // A row with sent unset expects no record, because the scaled value equals the previous one.
  struct Case {
    int axis;
    std::int32_t value;  // stick: raw; trigger: what SDL's gamepad reports
    std::optional<std::int32_t> sent;
  };
  // Axes 1 and 3 are inverted and kept within 16 bits: -32768 and -32767 both give 32767, so the
  // second is not sent. Triggers are divided by 128 and cut: 127 gives 0, 128 and 200 give 1, and
  // 32767 gives 255.
  const std::vector<Case> cases = {
      {0, -32768, -32768},       {2, 32767, 32767},
      {1, -32768, 32767},        {1, -32767, std::nullopt},  // the same value once inverted
      {1, 32767, -32767},        {3, 1000, -1000},
      {4, 127, 0},               // the first value after Attach goes out, 0 included
      {4, 128, 1},               {4, 200, std::nullopt},      // the same step of 128
      {4, 32767, 255},           {5, 32767, 255},
      {5, 0, 0},
  };
  for (const Case& c : cases) {
    // Axes 0 to 3 are sticks; 4 and 5 are the triggers, which the virtual pad sets through another
    // call.
    ASSERT_TRUE(step([&] { c.axis < 4 ? pad->stick(c.axis, static_cast<std::int16_t>(c.value)) : pad->trigger(c.axis, c.value); }));
    ASSERT_TRUE(sync());
    const auto got = q.take_input();
    if (c.sent) {
      EXPECT_EQ(got, std::vector{axis(static_cast<std::uint32_t>(c.axis), *c.sent)}) << c.axis << " at " << c.value;
    } else {
      EXPECT_TRUE(got.empty()) << c.axis << " at " << c.value;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Makes, PadInputOfEachMake,
                         ::testing::Values(testkit::kXboxOne, testkit::kDualShock4, testkit::kDualSense),
                         [](const auto& p) { return std::string(p.index == 0 ? "XboxOne" : p.index == 1 ? "DualShock4" : "DualSense"); });

// Used where one make is enough, or where the touchpad and motion sensors are needed.
class DualSenseInput : public PadInput {
 protected:
  void SetUp() override { plug(testkit::kDualSense); }
};

TEST_F(DualSenseInput, AttachSendsEveryAxisAgain) {
  // 16447 / 128 is 128.49, cut to 128.
  ASSERT_TRUE(step([&] { pad->trigger(4, 16447); }));  // step 128
  ASSERT_TRUE(sync());
  EXPECT_EQ(q.take_input(), std::vector{axis(4, 128)});
  // A new session knows nothing of what the last one was sent.
  service.send(AttachCmd{q.session});
  // 16500 / 128 is 128.9, again 128. Without the new attach it would count as unchanged and not be
  // sent.
  ASSERT_TRUE(step([&] { pad->trigger(4, 16500); }));  // the same step
  ASSERT_TRUE(sync());
  EXPECT_EQ(q.take_input(), std::vector{axis(4, 128)});
}

TEST_F(DualSenseInput, TouchpadFingersAreScaledToTheWholeRange) {
  ASSERT_TRUE(step([&] { pad->touch(1, true, 0.25f, 0.75f); }));
  ASSERT_TRUE(step([&] { pad->touch(1, true, 1.0f, 0.0f); }));
  ASSERT_TRUE(step([&] { pad->touch(0, true, 0.5f, 0.5f); }));
  ASSERT_TRUE(step([&] { pad->touch(1, false, 0.3f, 0.6f); }));
  ASSERT_TRUE(sync());
  const std::vector<core::client::GamepadExtra> want = {
      Touchpad{0, 1, true, 16383, 49151},
      Touchpad{0, 1, true, 65535, 0},
      Touchpad{0, 0, true, 32767, 32767},
      Touchpad{0, 1, false, 19660, 39321},  // where the finger left
  };
  EXPECT_EQ(q.take_extras(), want);
}

// An acceleration sample sends nothing by itself. It is kept and goes out with the next gyro
// sample, so three samples make two records.
TEST_F(DualSenseInput, MotionGoesOutOnGyroSamplesWithTheNewestAcceleration) {
  // The sensors were switched on by Attach; SDL sends no samples otherwise.
  ASSERT_TRUE(step([&] { pad->gyro(1.0f, -2.0f, 0.5f); }));     // rad/s
  ASSERT_TRUE(step([&] { pad->accel(0.0f, 9.80665f, -19.6133f); }));  // m/s^2
  // The large rates exceed 16 bits and are held at 32767 and -32768. The tiny one is cut toward
  // zero and gives 0, not -1.
  ASSERT_TRUE(step([&] { pad->gyro(100.0f, -100.0f, -0.0005f); }));
  ASSERT_TRUE(sync());
  const std::vector<core::client::GamepadExtra> want = {
      Motion{0, {1145, -2291, 572}, {0, 0, 0}},  // nothing cached yet
      Motion{0, {32767, -32768, 0}, {0, 10000, -20000}},
  };
  EXPECT_EQ(q.take_extras(), want);
}

TEST_F(DualSenseInput, DetachReleasesWhatIsHeldAndForwardsNothingMore) {
  ASSERT_TRUE(step([&] { pad->button(kSouth, true); }));
  ASSERT_TRUE(step([&] { pad->button(kLeftShoulder, true); }));
  ASSERT_TRUE(step([&] { pad->stick(0, 1000); }));
  ASSERT_TRUE(step([&] { pad->stick(2, 1); }));
  ASSERT_TRUE(step([&] { pad->stick(2, 0); }));  // sent, but 0 needs no release
  ASSERT_TRUE(step([&] { pad->trigger(5, 32767); }));
  ASSERT_TRUE(sync());
  // Two buttons, one value of axis 0, two of axis 2 and one of the trigger.
  ASSERT_EQ(q.take_input().size(), 6u);

  service.send(DetachCmd{});
  ASSERT_TRUE(sync());
  // Buttons are released before axes are set back to 0. Axis 2 already stands at 0 and is left
  // out, as the host has nothing to undo there.
  EXPECT_EQ(q.take_input(), (std::vector{button(kA, false), button(kL1, false), axis(0, 0), axis(5, 0)}));
  const auto sensors = pad->feedback().calls();
  ASSERT_FALSE(sensors.empty());
  // The last call the pad has seen switches its sensors off.
  EXPECT_EQ(sensors.back(), testkit::FeedbackCall(testkit::SensorsCall{false}));

  // Button, stick and touch are all tried again, since each could still leak into the session's
  // queues.
  ASSERT_TRUE(step([&] { pad->button(kWest, true); }));
  ASSERT_TRUE(step([&] { pad->stick(0, -5); }));
  ASSERT_TRUE(step([&] { pad->touch(0, true, 0.5f, 0.5f); }));
  ASSERT_TRUE(sync());
  EXPECT_TRUE(q.take_input().empty());
  EXPECT_TRUE(q.take_extras().empty());
}

// A release is passed on without asking whether the press was ever sent. Attaching does not send
// the missed press afterwards, so the host sees a lone release, which leaves nothing stuck down.
TEST_F(DualSenseInput, AReleaseIsSentForAButtonThatWasNotHeld) {
  service.send(DetachCmd{});
  ASSERT_TRUE(step([&] { pad->button(kEast, true); }));  // pressed while nothing listens
  service.send(AttachCmd{q.session});
  ASSERT_TRUE(step([&] { pad->button(kEast, false); }));
  ASSERT_TRUE(sync());
  EXPECT_EQ(q.take_input(), std::vector{button(kB, false)});
}

TEST_F(DualSenseInput, EscapeChordFiresOnceOnTheLastButtonAndRearmsAfterARelease) {
  LogCapture logs;
  // The log line and the signal have to go together, so both are counted.
  const auto chord_line = [&] { return logs.find("gamepad escape chord (L1+R1+Start+Select) — leaving fullscreen").size(); };
  // The second order is the first reversed, so both a shoulder button and Back get to complete the
  // chord.
  const std::vector<std::vector<int>> orders = {{kLeftShoulder, kRightShoulder, kStartButton, kBack},
                                                {kBack, kStartButton, kRightShoulder, kLeftShoulder}};
  std::size_t fired = 0;
  for (const auto& order : orders) {
    for (std::size_t i = 0; i < order.size(); ++i) {
      ASSERT_TRUE(step([&, b = order[i]] { pad->button(b, true); }));
      ASSERT_TRUE(sync());
      // The count rises only with the fourth button; three of the four are not enough.
      EXPECT_EQ(service.leave_fullscreen_signals(), fired + (i + 1 == order.size() ? 1 : 0)) << i;
    }
    ++fired;
    EXPECT_EQ(chord_line(), fired);
    // Held: more presses fire nothing.
    ASSERT_TRUE(step([&] { pad->button(kSouth, true); }));
    ASSERT_TRUE(step([&] { pad->button(kSouth, false); }));
    ASSERT_TRUE(sync());
    EXPECT_EQ(service.leave_fullscreen_signals(), fired);
    // One of them released and pressed again: it fires again.
    ASSERT_TRUE(step([&] { pad->button(kStartButton, false); }));
    // The other three are still held, so this one press completes the chord again.
    ASSERT_TRUE(step([&] { pad->button(kStartButton, true); }));
    ASSERT_TRUE(sync());
    EXPECT_EQ(service.leave_fullscreen_signals(), ++fired);
    EXPECT_EQ(chord_line(), fired);
    // Everything is let go, so that the next order starts with no button of the chord down.
    for (int b : order) ASSERT_TRUE(step([&, b] { pad->button(b, false); }));
    ASSERT_TRUE(sync());
  }
  // The chord's buttons reach the host like any others.
  const auto sent = q.take_input();
  // Each order presses L1 once and Start twice, first for the chord and then to repeat it; over
  // two orders that makes 2 and 4.
  EXPECT_EQ(std::ranges::count(sent, button(kL1, true)), 2);
  EXPECT_EQ(std::ranges::count(sent, button(kSelect, true)), 2);
  EXPECT_EQ(std::ranges::count(sent, button(kStart, true)), 4);
  EXPECT_EQ(std::ranges::count(sent, button(kR1, false)), 2);
}

// A record that the queue refuses is lost and not tried again, but the button still counts as
// held.
TEST_F(DualSenseInput, AClosedSessionQueueDropsRecordsButTheStateMovesOn) {
  // The session's input task is gone: its queue refuses everything.
  q.input.close();
  ASSERT_TRUE(step([&] { pad->button(kSouth, true); }));
  ASSERT_TRUE(sync());
  // A second session makes the held state visible: detaching from it sends releases for what is
  // held. Attaching clears the remembered axis values but not the held buttons, or there would be
  // no release to see.
  auto fresh = QueueSession::open();
  service.send(AttachCmd{fresh.session});
  service.send(DetachCmd{});
  ASSERT_TRUE(sync());
  // The press counted as held though it never arrived anywhere.
  EXPECT_EQ(fresh.take_input(), std::vector{button(kA, false)});
}

}  // namespace
}  // namespace lumivar::client::gamepad
