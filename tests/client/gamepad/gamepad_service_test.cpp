// Which pad the service forwards, what it publishes for the window, and
// how the service starts and ends.

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "client/gamepad/gamepad_handle.h"
#include "client/gamepad/gamepad_service.h"
#include "tests/client/gamepad/gamepad_test_support.h"
#include "tests/testkit/service_driver.h"
#include "tests/testkit/virtual_pad.h"

namespace lumivar::client::gamepad {
namespace {

using namespace std::chrono_literals;
using testing::axis;
using testing::button;
using testing::LogCapture;
using testing::QueueSession;
using testkit::FeedbackCall;
using testkit::PadModel;
using testkit::RunningService;
using testkit::SensorsCall;
using testkit::ServiceDriver;
using testkit::VirtualPad;

constexpr int kSouth = 0, kWest = 2, kNorth = 3;
// Codes expected on the wire for those positions, whatever the pad model: kSouth arrives as kA,
// kWest as kX and kNorth as kY.
constexpr std::uint32_t kA = 0x1000, kX = 0x4000, kY = 0x8000;

// Members are destroyed in reverse order, so the service goes before the session whose queues it
// feeds. Pads are locals of the test body and go earlier still, while the fixture's service
// exists.
class Pads : public ::testing::Test {
 protected:
  // Attaches a pad through the driver, primes it one step at a time, then syncs, so a caller can
  // read the slots straight away. A failed attach is recorded and returns null, which is why tests
  // check the pointer before using it.
  std::unique_ptr<VirtualPad> plug(const PadModel& model) {
    std::unique_ptr<VirtualPad> pad;
    EXPECT_TRUE(step([&] { pad = VirtualPad::attach(model); }));
    if (pad) {
      for (int i = 0; i < VirtualPad::kPrimeSteps; ++i) EXPECT_TRUE(step([&, i] { pad->prime(i); }));
    }
    EXPECT_TRUE(sync());
    return pad;
  }
  bool step(std::function<void()> f) { return service.driver().run(std::move(f)); }
  bool sync() { return service.driver().sync(); }
  // Looks at the latest feedback call alone: a different call made after the switch gives false,
  // and so does a pad with no calls yet.
  bool sensors_last_switched(const VirtualPad& pad, bool on) {
    const auto calls = pad.feedback().calls();
    return !calls.empty() && calls.back() == FeedbackCall(SensorsCall{on});
  }

  QueueSession q = QueueSession::open();
  RunningService service;
};

TEST_F(Pads, AreListedNewestFirstWithTheirFamilies) {
  LogCapture logs;
  // One pad to plug in, the family number it should get and the name the list should show. The
  // last two cases show that the listed name can differ from the model's.
  struct Case {
    PadModel model;
    std::uint8_t kind;
    std::string listed;
  };
  const std::vector<Case> cases = {
      {testkit::kXboxOne, 3, "Virtual Xbox One"},
      {{"Xbox One S", 0x045e, 0x0b12}, 3, "Xbox One S"},
      {testkit::kDualShock4, 4, "Virtual DualShock 4"},
      {testkit::kDualSense, 2, "Virtual DualSense"},
      {{"Xbox 360", 0x045e, 0x028e}, 1, "Xbox 360"},
      {{"Switch Pro", 0x057e, 0x2009}, 1, "Switch Pro"},
      {{"", 0, 0}, 1, "Controller"},  // SDL has no name for it
      {{"Pad \xC3\x28", 0, 0}, 1, "Pad \xEF\xBF\xBD("},  // not UTF-8: a replacement character
  };
  std::vector<std::unique_ptr<VirtualPad>> pads;
  std::vector<PadInfo> want;
  for (const Case& c : cases) {
    pads.push_back(plug(c.model));
    ASSERT_NE(pads.back(), nullptr);
    // Inserting at the front turns plug order into the expected order: after Xbox One and Xbox One
    // S the list reads S, One.
    want.insert(want.begin(), PadInfo{c.listed, pads.back()->id(), c.kind});
  }
  // SDL reports each virtual pad as added twice; each is listed once.
  EXPECT_EQ(service.slots().pads.get(), want);
  // The last pad plugged is active, while the selection stays empty because no SelectPadCmd was
  // sent.
  EXPECT_EQ(service.slots().active_pad.get(), want.front());
  EXPECT_EQ(service.slots().selected_pad.get(), std::nullopt);
  const auto attached = logs.find("gamepad attached");
  ASSERT_EQ(attached.size(), cases.size());
  // Log entries follow plug order, so with eight cases the last but one is index 6, the pad
  // without a name. The log keeps the empty name, whereas the list shows "Controller".
  EXPECT_EQ(attached[attached.size() - 2].fields, (std::vector<std::pair<std::string, std::string>>{{"name", ""}}));
  EXPECT_EQ(attached.front().fields, (std::vector<std::pair<std::string, std::string>>{{"name", "Virtual Xbox One"}}));
}

TEST_F(Pads, OnlyTheNewestIsForwardedAndItsSensorsGoOnWhenItArrives) {
  auto older = plug(testkit::kXboxOne);
  service.send(AttachCmd{q.session});
  ASSERT_TRUE(sync());
  // This pad was there before the session, so attaching is what turns its sensors on. The newer
  // one below arrives with the session attached and gets them on arrival.
  EXPECT_TRUE(sensors_last_switched(*older, true));
  auto newer = plug(testkit::kDualSense);
  ASSERT_TRUE(older && newer);
  EXPECT_TRUE(sensors_last_switched(*newer, true));
  // Drops whatever the arrival itself queued, so that the exact comparison at the end sees just
  // the steps below.
  q.take_input();

  ASSERT_TRUE(step([&] { older->button(kSouth, true); }));
  ASSERT_TRUE(step([&] { older->stick(0, 300); }));
  ASSERT_TRUE(step([&] { newer->button(kNorth, true); }));
  ASSERT_TRUE(sync());
  // Three inputs went in and one comes out: the older pad's press and stick movement are absent
  // although it is still open.
  EXPECT_EQ(q.take_input(), std::vector{button(kY, true)});
}

TEST_F(Pads, SelectingAnotherPadReleasesTheOldOnesInputsAndForwardsTheChosenOne) {
  auto older = plug(testkit::kXboxOne);
  auto newer = plug(testkit::kDualSense);
  ASSERT_TRUE(older && newer);
  service.send(AttachCmd{q.session});
  ASSERT_TRUE(step([&] { newer->button(kWest, true); }));
  ASSERT_TRUE(step([&] { newer->stick(0, 500); }));
  ASSERT_TRUE(step([&] { newer->stick(1, -1); }));
  ASSERT_TRUE(step([&] { newer->stick(1, 0); }));
  ASSERT_TRUE(sync());
  // The press, axis 0 moving, axis 1 leaving zero and axis 1 returning to zero make four records.
  // The queue must be empty before the switch, as the next comparison is exact.
  ASSERT_EQ(q.take_input().size(), 4u);

  service.send(SelectPadCmd{older->id()});
  ASSERT_TRUE(sync());
  // Only what the old pad still holds is undone, the button first and then the axis. Axis 1 was
  // already back at zero, so it gets no second record.
  EXPECT_EQ(q.take_input(), (std::vector{button(kX, false), axis(0, 0)}));
  EXPECT_EQ(service.slots().active_pad.get()->id, older->id());
  EXPECT_EQ(service.slots().selected_pad.get(), older->id());
  EXPECT_TRUE(sensors_last_switched(*older, true));

  // The physical release comes from a pad that is no longer active. It must add nothing, since the
  // switch has already sent the release for this button.
  ASSERT_TRUE(step([&] { newer->button(kWest, false); }));
  ASSERT_TRUE(step([&] { older->button(kSouth, true); }));
  ASSERT_TRUE(sync());
  EXPECT_EQ(q.take_input(), std::vector{button(kA, true)});

  // Back to automatic: the newest pad again, the older one's press released.
  service.send(SelectPadCmd{std::nullopt});
  ASSERT_TRUE(sync());
  // Going back to automatic releases held inputs just as an explicit choice does.
  EXPECT_EQ(q.take_input(), std::vector{button(kA, false)});
  EXPECT_EQ(service.slots().active_pad.get()->id, newer->id());
  EXPECT_EQ(service.slots().selected_pad.get(), std::nullopt);
}

TEST_F(Pads, SelectingAPadThatIsNotOpenKeepsTheNewestActive) {
  auto older = plug(testkit::kXboxOne);
  auto newer = plug(testkit::kDualSense);
  ASSERT_TRUE(older && newer);
  service.send(AttachCmd{q.session});
  ASSERT_TRUE(step([&] { newer->button(kSouth, true); }));
  ASSERT_TRUE(sync());
  q.take_input();

  // An id that neither plugged pad has.
  const std::uint32_t absent = newer->id() + 100;
  service.send(SelectPadCmd{absent});
  ASSERT_TRUE(sync());
  EXPECT_TRUE(q.take_input().empty());  // nothing changed hands
  EXPECT_EQ(service.slots().active_pad.get()->id, newer->id());
  // The request is kept as it was made even though no such pad is open, so selected_pad and
  // active_pad can disagree.
  EXPECT_EQ(service.slots().selected_pad.get(), absent);
  ASSERT_TRUE(step([&] { newer->button(kSouth, false); }));
  ASSERT_TRUE(sync());
  // The button was pressed before the failed selection and its release still gets through, so the
  // active pad's state survived the command.
  EXPECT_EQ(q.take_input(), std::vector{button(kA, false)});
}

TEST_F(Pads, UnpluggingTheActivePadReleasesItsButtonsAndTheNextNewestTakesOver) {
  LogCapture logs;
  auto older = plug(testkit::kXboxOne);
  auto newer = plug(testkit::kDualSense);
  ASSERT_TRUE(older && newer);
  service.send(AttachCmd{q.session});
  ASSERT_TRUE(step([&] { newer->button(kNorth, true); }));
  ASSERT_TRUE(sync());
  ASSERT_EQ(q.take_input(), std::vector{button(kY, true)});

  ASSERT_TRUE(step([&] { newer->unplug(); }));
  ASSERT_TRUE(sync());
  const auto released = q.take_input();
  // Searches for the release instead of comparing the whole queue, because axis records may
  // surround it.
  EXPECT_NE(std::ranges::find(released, button(kY, false)), released.end());
  // SDL recentres a removed pad's axes first; those zeros may come too.
  EXPECT_EQ(std::ranges::count_if(released, [](const auto& e) { return e.kind == core::client::InputKind::GamepadButton && e.x != 0; }), 0);
  EXPECT_EQ(logs.find("gamepad detached").size(), 1u);
  // The list shrinks to the older pad, which keeps the id and family it had.
  EXPECT_EQ(service.slots().pads.get(), (std::vector{PadInfo{"Virtual Xbox One", older->id(), 3}}));
  EXPECT_EQ(service.slots().active_pad.get()->id, older->id());

  ASSERT_TRUE(step([&] { older->button(kSouth, true); }));
  ASSERT_TRUE(sync());
  EXPECT_EQ(q.take_input(), std::vector{button(kA, true)});

  // Unplugging a pad that is not active releases nothing.
  auto third = plug(testkit::kDualShock4);
  ASSERT_TRUE(third);
  q.take_input();  // the new pad's first axis report
  ASSERT_TRUE(step([&] { older->unplug(); }));
  ASSERT_TRUE(sync());
  EXPECT_TRUE(q.take_input().empty());
  // What remains is the third pad, which became active on arrival as the newest; that made the
  // older one inactive before it was unplugged.
  EXPECT_EQ(service.slots().pads.get().size(), 1u);
}

// Runs three services in turn: one that owns SDL, one that starts beside it and ends with a
// warning, and one that starts after the first has stopped.
TEST(GamepadService, ASecondServiceInTheProcessEndsAtOnceAndTheFirstKeepsItsPads) {
  LogCapture logs;
  auto first = std::make_unique<RunningService>();
  std::unique_ptr<VirtualPad> pad;
  ASSERT_TRUE(first->driver().run([&] { pad = VirtualPad::attach(testkit::kDualShock4); }));
  ASSERT_TRUE(first->driver().sync());

  {
    RunningService second;
    ASSERT_TRUE(second.stop());  // it ended by itself
    // With its service ended, the driver cannot run the closure, so the call reports false. The
    // short limit keeps that from holding up the test.
    EXPECT_FALSE(second.driver().run([] {}, 100ms));
    EXPECT_TRUE(second.slots().pads.get().empty());
  }
  const auto ended = logs.find("gamepad service ended — pads disabled");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].level, log::Level::Warn);
  EXPECT_EQ(ended[0].target, "lumivar_client::gamepad");
  ASSERT_EQ(ended[0].fields.size(), 1u);
  EXPECT_EQ(ended[0].fields[0].first, "error");
  // Matches a fragment of the error, and prints the full text if the fragment is absent.
  EXPECT_NE(ended[0].fields[0].second.find("another thread"), std::string::npos) << ended[0].fields[0].second;

  // The first one still serves its pad.
  ASSERT_TRUE(first->driver().sync());
  ASSERT_EQ(first->slots().pads.get().size(), 1u);
  auto q = QueueSession::open();
  first->send(AttachCmd{q.session});
  ASSERT_TRUE(first->driver().run([&] { pad->button(kSouth, true); }));
  ASSERT_TRUE(first->driver().sync());
  EXPECT_EQ(q.take_input(), std::vector{button(kA, true)});

  // Once it has shut SDL down, a new service initialises SDL again.
  ASSERT_TRUE(first->stop());
  RunningService third;
  std::unique_ptr<VirtualPad> again;
  ASSERT_TRUE(third.driver().run([&] { again = VirtualPad::attach(testkit::kXboxOne); }));
  ASSERT_TRUE(third.driver().sync());
  ASSERT_EQ(third.slots().pads.get().size(), 1u);
  EXPECT_EQ(third.slots().pads.get()[0].id, again->id());
  // The count is still one, from the second service, so the third started without that error.
  EXPECT_EQ(logs.find("gamepad service ended — pads disabled").size(), 1u);
}

TEST(GamepadService, SdlsOwnMessagesGoThroughTheLogFilterUnderTheirCategory) {
  // SDL's numbers: categories application 0, input 7; priorities info 4,
  // error 6. SDL itself lets both of these through by default.
  LogCapture logs("sdl::input=off,info");
  RunningService service;
  ASSERT_TRUE(service.driver().run([] {
    // Category 0 becomes the target sdl::application and priority 4 the level Info. The second
    // message has the higher priority 6, so its level would pass and just the sdl::input directive
    // can drop it.
    testkit::sdl_log(0, 4, "hello from SDL");
    testkit::sdl_log(7, 6, "filtered out by sdl::input=off");
  }));
  const auto routed = logs.find("hello from SDL");
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0].level, log::Level::Info);
  EXPECT_EQ(routed[0].target, "sdl::application");
  EXPECT_TRUE(logs.find("filtered out by sdl::input=off").empty());
}

TEST(GamepadService, AThreadThatCannotStartIsLoggedAndCommandsGoNowhere) {
  LogCapture logs;
  // The thread starter is a parameter, so the test can throw the error std::thread raises when the
  // system is out of threads. The call must still return a usable handle.
  auto handle = start_gamepad_service(TurnHook{}, [](std::move_only_function<void()>) -> std::thread {
    throw std::system_error(EAGAIN, std::generic_category());
  });
  const auto failed = logs.find("gamepad service failed to start");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::Warn);
  // The text joins the system's message with its number; EAGAIN is 11 on Linux.
  EXPECT_EQ(failed[0].fields,
            (std::vector<std::pair<std::string, std::string>>{{"error", "Resource temporarily unavailable (os error 11)"}}));
  // Both channels report Disconnected rather than empty or full, so a caller can tell that nobody
  // is at the other end. The slots still exist and hold their empty values.
  EXPECT_EQ(handle.cmd_tx.try_send(DetachCmd{}), core::SendResult::Disconnected);
  EXPECT_EQ(handle.leave_fullscreen_rx.try_recv().error(), core::RecvError::Disconnected);
  EXPECT_TRUE(handle.slots->pads.get().empty());
  EXPECT_EQ(handle.slots->active_pad.get(), std::nullopt);
}

}  // namespace
}  // namespace lumivar::client::gamepad
