// End to end: virtual pads through the service and a real session to the
// test host's record of datagrams, and the host's feedback datagrams,
// well-formed or not, back to the pad.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/client/gamepad/gamepad_test_support.h"
#include "tests/testkit/service_driver.h"
#include "tests/testkit/virtual_pad.h"
#include "testhost/session/host_session.h"

namespace lumivar::client::gamepad {
namespace {

using namespace std::chrono_literals;
using core::client::GamepadExtra;
using core::client::Motion;
using core::client::Touchpad;
using testhost::Bytes;
using testhost::HostOptions;
using testhost::SessionRecord;
using testhost::TestHost;
using testing::axis;
using testing::button;
using testing::connect_to;
using testing::host_extras;
using testing::host_input;
using testkit::EffectCall;
using testkit::FeedbackCall;
using testkit::PadModel;
using testkit::RumbleCall;
using testkit::RunningService;
using testkit::SensorsCall;
using testkit::VirtualPad;

// Connects a client session to a test host and plugs a pad into the service, so input and feedback
// cross a real connection.
class HostSession : public ::testing::Test {
 protected:
  // The pad is primed before the session is attached, which keeps anything that priming causes out
  // of the host's record.
  void plug_and_attach(const PadModel& model) {
    ASSERT_TRUE(step([&] { pad = VirtualPad::attach(model); }));
    ASSERT_NE(pad, nullptr);
    // Each priming step is run separately, in the order of its index.
    for (int i = 0; i < VirtualPad::kPrimeSteps; ++i) ASSERT_TRUE(step([this, i] { pad->prime(i); }));
    service.send(AttachCmd{session});
    ASSERT_TRUE(service.driver().sync());
  }
  bool step(std::function<void()> f) { return service.driver().run(std::move(f)); }

  // The session is made from the host, so the host has to be declared first; it is also destroyed
  // last.
  TestHost host{HostOptions{}};
  std::shared_ptr<core::client::ClientSession> session = connect_to(host);
  RunningService service;
  std::unique_ptr<VirtualPad> pad;
};

class HostSessionOfEachMake : public HostSession, public ::testing::WithParamInterface<PadModel> {};

// All three makes must produce the same records, so the host cannot tell from them which pad is in
// use.
TEST_P(HostSessionOfEachMake, ThePadsInputReachesTheHost) {
  plug_and_attach(GetParam());
  ASSERT_TRUE(step([&] { pad->button(0, true); }));
  ASSERT_TRUE(step([&] { pad->button(20, true); }));   // touchpad click
  ASSERT_TRUE(step([&] { pad->button(16, true); }));   // a paddle: not forwarded
  // The vertical axis is inverted, and -(-32768) does not fit into 16 bits, so 32767 is sent.
  ASSERT_TRUE(step([&] { pad->stick(1, -32768); }));
  // Triggers are divided by 128: 32767 / 128 is cut to 255.
  ASSERT_TRUE(step([&] { pad->trigger(5, 32767); }));
  ASSERT_TRUE(step([&] { pad->button(0, false); }));
  ASSERT_TRUE(step([&] { pad->touch(0, true, 0.0f, 1.0f); }));
  // Lifting the finger still carries a position; 0.5 * 65535 is cut to 32767.
  ASSERT_TRUE(step([&] { pad->touch(0, false, 0.5f, 1.0f); }));
  // Acceleration goes first, because it is only remembered until a gyro sample sends both. One g,
  // 9.80665 m/s^2, becomes 10000.
  ASSERT_TRUE(step([&] { pad->accel(9.80665f, 0.0f, 0.0f); }));
  ASSERT_TRUE(step([&] { pad->gyro(0.0f, 0.0f, -1.0f); }));
  // Input and extras are compared as two lists, so the order between a button and a touch is not
  // checked.
  const std::vector want_input = {button(0x1000, true), button(0x100000, true), axis(1, 32767), axis(5, 255),
                                  button(0x1000, false)};
  const std::vector<GamepadExtra> want_extras = {Touchpad{0, 0, true, 0, 65535}, Touchpad{0, 0, false, 32767, 65535},
                                                 Motion{0, {0, 0, -1145}, {10000, 0, 0}}};
  // Datagrams take time to arrive, so the test waits for at least the wanted counts. The exact
  // comparison below then catches surplus or wrong records.
  ASSERT_TRUE(host.wait_for(3s, [&](const SessionRecord& r) {
    return host_input(r).size() >= want_input.size() && host_extras(r).size() >= want_extras.size();
  }));
  const auto record = host.record();
  EXPECT_EQ(host_input(record), want_input);
  EXPECT_EQ(host_extras(record), want_extras);
}

INSTANTIATE_TEST_SUITE_P(Makes, HostSessionOfEachMake,
                         ::testing::Values(testkit::kXboxOne, testkit::kDualShock4, testkit::kDualSense),
                         [](const auto& p) { return std::string(p.index == 0 ? "XboxOne" : p.index == 1 ? "DualShock4" : "DualSense"); });

// The ignored datagrams go out ahead of the valid ones, so that anything rendered from them would
// stand in the call list by the time the valid ones have arrived.
TEST_F(HostSession, FeedbackDatagramsReachTheDualSenseAndMalformedOnesTouchNothing) {
  plug_and_attach(testkit::kDualSense);
  // Each row breaks one rule: it is too short, has an unknown subtype, names a pad other than 0,
  // or is a kind that only the client sends.
  const std::vector<Bytes> ignored = {
      {0xCA, 0, 0, 0x10, 0, 0x20},                 // rumble one byte short
      {0xCA, 1, 0, 0x10, 0, 0x20, 0},              // rumble for pad 1
      {0xCD},                                      // no subtype
      {0xCD, 0x01, 0, 1, 2},                       // light bar one byte short
      {0xCD, 0x02, 0},                             // player LEDs one byte short
      {0xCD, 0x03, 0},                             // trigger effect without a side
      {0xCD, 0x04, 0, 1, 2, 3},                    // unknown subtype
      {0xCD, 0xFF, 0, 1, 2, 3},                    // unknown subtype
      {0xCD, 0x01, 2, 9, 9, 9},                    // light bar for pad 2
      {0xCD, 0x02, 1, 0x1F},                       // LEDs for pad 1
      {0xCD, 0x03, 7, 1, 1, 2},                    // trigger effect for pad 7
      {0xC8, 7, 0, 0x10, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // a client datagram sent back
  };
  for (const auto& d : ignored) ASSERT_TRUE(host.send_datagram(d));
  // Numbers are little-endian: the bytes 0x34, 0x12 make 0x1234. Extra bytes at the end do no
  // harm, and a trigger effect may have no parameters at all.
  const std::vector<Bytes> rendered = {
      {0xCA, 0, 0, 0x34, 0x12, 0x78, 0x56, 0xEE},  // a trailing byte is ignored
      {0xCD, 0x01, 0, 255, 128, 1, 0xEE},
      {0xCD, 0x02, 0, 0xFF},                       // only five LEDs
      {0xCD, 0x03, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14},  // cut to eleven
      {0xCD, 0x03, 0, 0},                          // left trigger, no parameters
  };
  for (const auto& d : rendered) ASSERT_TRUE(host.send_datagram(d));

  // The expected block for the right trigger: its flag in byte 0 and the parameters 1 to 11 in
  // bytes 10 to 20; 12, 13 and 14 are cut off.
  EffectCall trigger{std::vector<std::uint8_t>(47, 0)};
  trigger.bytes[0] = 0x04;
  for (std::uint8_t i = 0; i < 11; ++i) trigger.bytes[10 + i] = static_cast<std::uint8_t>(i + 1);
  EffectCall light{std::vector<std::uint8_t>(47, 0)};
  light.bytes[1] = 0x04;
  light.bytes[44] = 255;
  light.bytes[45] = 128;
  light.bytes[46] = 1;
  // The datagram sets all eight bits of the LED mask, but only the low five are passed on.
  EffectCall leds{std::vector<std::uint8_t>(47, 0)};
  leds.bytes[1] = 0x10;
  leds.bytes[43] = 0x1F;
  // Without parameters the left trigger's block is its flag and zeros.
  EffectCall left{std::vector<std::uint8_t>(47, 0)};
  left.bytes[0] = 0x08;
  const std::vector<FeedbackCall> want = {RumbleCall{0x1234, 0x5678}, light, leds, trigger, left};

  // Reads the calls made so far without the sensor switching that the attach caused.
  const auto calls = [&] {
    std::vector<FeedbackCall> out;
    for (auto& c : pad->feedback().calls()) {
      if (!std::holds_alternative<SensorsCall>(c)) out.push_back(std::move(c));
    }
    return out;
  };
  // Nothing signals when feedback has reached the pad, so the test polls, with a limit that turns
  // a lost datagram into a failed comparison instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (calls().size() < want.size() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // One more round of the service before the final read lets it finish the work it has already
  // begun.
  ASSERT_TRUE(service.driver().sync());
  auto got = calls();
  // Rumble and feedback travel in queues of their own.
  std::stable_partition(got.begin(), got.end(), [](const auto& c) { return std::holds_alternative<RumbleCall>(c); });
  // Equality also proves that none of the ignored datagrams led to a call.
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace lumivar::client::gamepad
