// The host's rumble and light / LED / trigger feedback, from the session's
// queues to the active virtual pad's callbacks.

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/client/gamepad/gamepad_test_support.h"
#include "tests/testkit/service_driver.h"
#include "tests/testkit/virtual_pad.h"

namespace lumivar::client::gamepad {
namespace {

using namespace std::chrono_literals;
using core::client::Lightbar;
using core::client::PlayerLeds;
using core::client::Rumble;
using core::client::TriggerEffect;
using testing::LogCapture;
using testing::QueueSession;
using testkit::EffectCall;
using testkit::FeedbackCall;
using testkit::LedCall;
using testkit::PadModel;
using testkit::RumbleCall;
using testkit::RunningService;
using testkit::SensorsCall;
using testkit::VirtualPad;

using Fields = std::vector<std::pair<std::string, std::string>>;

// A 47-byte effects block, zero but for the bytes given.
EffectCall block(std::initializer_list<std::pair<std::size_t, std::uint8_t>> set) {
  // Offsets are checked with at(), so a wrong one throws instead of writing past the 47 bytes.
  EffectCall call{std::vector<std::uint8_t>(47, 0)};
  for (const auto& [at, value] : set) call.bytes.at(at) = value;
  return call;
}

// Consecutive values make a shifted or shortened copy visible in a comparison. They wrap past 255.
std::vector<std::uint8_t> count_from(std::uint8_t first, std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

// The calls other than sensor switching.
std::vector<FeedbackCall> rendered(const VirtualPad& pad) {
  // Attaching a session switches the pad's sensors, which would add calls that these tests do not
  // care about.
  std::vector<FeedbackCall> out;
  for (auto& c : pad.feedback().calls()) {
    if (!std::holds_alternative<SensorsCall>(c)) out.push_back(std::move(c));
  }
  return out;
}

// Gives each test a bare queue session, a running service and, after plug(), one virtual pad.
// plug() and attach() are separate so that a test can choose their order and see what happens
// while one of the two is missing.
class Feedback : public ::testing::Test {
 protected:
  void plug(const PadModel& model) {
    ASSERT_TRUE(service.driver().run([&] { pad = VirtualPad::attach(model); }));
    ASSERT_NE(pad, nullptr);
    ASSERT_TRUE(service.driver().sync());
  }
  // The sync makes sure the command has been handled before the test goes on.
  void attach() {
    service.send(AttachCmd{q.session});
    ASSERT_TRUE(service.driver().sync());
  }
  // Rumble and the other feedback go into separate queues, so the order of the records survives
  // only within each kind. Each send has to succeed, so a batch must fit into the queues.
  void push(const std::vector<std::variant<Rumble, core::client::HidOutput>>& records) {
    for (const auto& r : records) {
      if (const auto* rumble = std::get_if<Rumble>(&r)) {
        ASSERT_EQ(q.rumble.try_send(*rumble), core::SendResult::Sent);
      } else {
        ASSERT_EQ(q.hid.try_send(std::get<core::client::HidOutput>(r)), core::SendResult::Sent);
      }
    }
  }

  // Members are destroyed in reverse order: the pad goes first, then the service, and the
  // session's queues last.
  QueueSession q = QueueSession::open();
  RunningService service;
  std::unique_ptr<VirtualPad> pad;
};

// One make of pad, and whether it is expected to get effects blocks instead of plain LED calls.
struct MakeCase {
  PadModel model;
  bool dualsense;
};
// Lets a failing test print the pad model instead of raw bytes.
void PrintTo(const MakeCase& c, std::ostream* os) { PrintTo(c.model, os); }

class FeedbackOfEachMake : public Feedback, public ::testing::WithParamInterface<MakeCase> {};

// Records for pads 1, 2 and 3 are mixed in with pad 0's and must leave no trace in the calls.
TEST_P(FeedbackOfEachMake, OnlyPadZerosRecordsAreRenderedAndOnlyADualSenseGetsEffects) {
  plug(GetParam().model);
  attach();
  const bool ds = GetParam().dualsense;
  // Fourteen parameters are more than a trigger's field holds; only the first eleven are expected
  // in the block.
  const auto long_params = count_from(1, 14);
  push({
      Rumble{0, 0x1000, 0x2000},
      Rumble{1, 5, 6},
      core::client::HidOutput{Lightbar{0, 10, 20, 30}},
      core::client::HidOutput{Lightbar{1, 40, 50, 60}},
      core::client::HidOutput{PlayerLeds{0, 0xFF}},
      core::client::HidOutput{PlayerLeds{2, 0x01}},
      core::client::HidOutput{TriggerEffect{0, 1, long_params}},
      core::client::HidOutput{TriggerEffect{0, 0, long_params}},
      core::client::HidOutput{TriggerEffect{0, 200, {0xA1, 0xA2, 0xA3}}},
      core::client::HidOutput{TriggerEffect{0, 1, {}}},
      core::client::HidOutput{TriggerEffect{3, 1, {9, 9}}},
      Rumble{0, 0, 0},  // stops the motors
  });
  ASSERT_TRUE(service.driver().sync());

  std::vector<FeedbackCall> want = {RumbleCall{0x1000, 0x2000}};
  // Byte 0 or 1 flags the part of the block that is meant, and the other bytes stay zero. Side 1
  // is the right trigger with its parameters from byte 10; sides 0 and 200 both land on the left
  // one, from byte 21.
  if (ds) {
    EffectCall right = block({{0, 0x04}});
    EffectCall left = block({{0, 0x08}});
    for (std::size_t i = 0; i < 11; ++i) {
      right.bytes[10 + i] = long_params[i];
      left.bytes[21 + i] = long_params[i];
    }
    // The player LED mask 0xFF arrives as 0x1F because only its low five bits are kept. A trigger
    // record with three parameters leaves the rest of the field zero, and one with none sets just
    // the flag.
    want.insert(want.end(), {
                                block({{1, 0x04}, {44, 10}, {45, 20}, {46, 30}}),
                                block({{1, 0x10}, {43, 0x1F}}),
                                right,
                                left,
                                block({{0, 0x08}, {21, 0xA1}, {22, 0xA2}, {23, 0xA3}}),
                                block({{0, 0x04}}),
                            });
  } else {
    // The other makes get the light bar colour as a plain LED call; player LED and trigger records
    // produce nothing on them.
    want.push_back(LedCall{10, 20, 30});
  }
  want.push_back(RumbleCall{0, 0});
  // The rumble records of a turn are rendered before its feedback records.
  std::vector<FeedbackCall> got = rendered(*pad);
  // Both lists are split the same way, because want ends with the rumble that stops the motors. A
  // stable partition keeps the order within each kind, which is what the test checks.
  std::stable_partition(got.begin(), got.end(), [](const auto& c) { return std::holds_alternative<RumbleCall>(c); });
  std::stable_partition(want.begin(), want.end(), [](const auto& c) { return std::holds_alternative<RumbleCall>(c); });
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Makes, FeedbackOfEachMake,
                         ::testing::Values(MakeCase{testkit::kXboxOne, false}, MakeCase{testkit::kDualShock4, false},
                                           MakeCase{testkit::kDualSense, true}),
                         [](const auto& p) { return std::string(p.index == 0 ? "XboxOne" : p.index == 1 ? "DualShock4" : "DualSense"); });

TEST_F(Feedback, RumbleLogsWhatItRendersAndWhatHasNoPad) {
  // The filter lowers the gamepad target to debug; the line about the missing pad is logged at
  // that level.
  LogCapture logs("lumivar_client::gamepad=debug,info");
  attach();
  push({Rumble{0, 7, 8}, Rumble{1, 9, 10}});
  ASSERT_TRUE(service.driver().sync());
  const auto unrendered = logs.find("rumble: received but no active pad to render");
  ASSERT_EQ(unrendered.size(), 1u);  // pad 1's record goes without a word
  EXPECT_EQ(unrendered[0].level, log::Level::Debug);
  EXPECT_EQ(unrendered[0].fields, (Fields{{"low", "7"}, {"high", "8"}}));

  // The pad arrives after the session was attached, and rumble reaches it without a second attach.
  plug(testkit::kXboxOne);
  push({Rumble{0, 300, 400}});
  ASSERT_TRUE(service.driver().sync());
  const auto done = logs.find("rumble: rendered");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].fields, (Fields{{"low", "300"}, {"high", "400"}}));
  EXPECT_EQ(rendered(*pad), (std::vector<FeedbackCall>{RumbleCall{300, 400}}));
}

// The light bar record between the two rumbles is refused too, so the count of exactly two
// warnings shows that its failure adds none.
TEST_F(Feedback, APadThatRefusesRumbleIsWarnedAboutEachTimeAndLightFailuresAreSilent) {
  LogCapture logs;
  // The last argument gives the virtual pad no rumble support, so SDL refuses the call.
  plug(PadModel{"No motors", 0x045e, 0x02ea, false});
  attach();
  push({Rumble{0, 1, 2}, core::client::HidOutput{Lightbar{0, 1, 2, 3}}, Rumble{0, 3, 4}});
  ASSERT_TRUE(service.driver().sync());
  const auto failed = logs.find("rumble: SDL set_rumble failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].level, log::Level::Warn);
  ASSERT_EQ(failed[1].fields.size(), 3u);
  EXPECT_EQ(failed[1].fields[0], (std::pair<std::string, std::string>{"low", "3"}));
  EXPECT_EQ(failed[1].fields[1], (std::pair<std::string, std::string>{"high", "4"}));
  EXPECT_EQ(failed[1].fields[2].first, "error");
  // The error text comes from SDL, so the test asks only that there is some.
  EXPECT_FALSE(failed[1].fields[2].second.empty());
  // The light bar's refusal left no line of any kind.
  EXPECT_EQ(logs.find("rumble: rendered").size(), 0u);
}

// Feedback that arrives before the attach is neither dropped nor rendered early.
TEST_F(Feedback, RecordsWaitInTheSessionUntilItIsAttached) {
  plug(testkit::kDualSense);
  push({Rumble{0, 11, 12}, core::client::HidOutput{PlayerLeds{0, 0x05}}});
  // The service gets a full chance to run here, so an empty call list means that it left the
  // queues alone.
  ASSERT_TRUE(service.driver().sync());
  EXPECT_TRUE(rendered(*pad).empty());
  attach();
  ASSERT_TRUE(service.driver().sync());
  // The LED mask 0x05 fits into five bits and passes unchanged.
  EXPECT_EQ(rendered(*pad), (std::vector<FeedbackCall>{RumbleCall{11, 12}, block({{1, 0x10}, {43, 0x05}})}));
}

}  // namespace
}  // namespace lumivar::client::gamepad
