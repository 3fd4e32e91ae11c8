/*
 * Pins the wire form of the control messages in both directions. Commands are encoded and compared
 * with hand-written bytes, while host messages are built as bytes, decoded and compared with the
 * expected variant. What links the two halves is the shared layout: a four-byte magic, one type
 * byte, then little-endian fields. Decoding has no error path here, since a message that does not
 * fit comes back as UnknownControlMessage.
 */
#include "core/client/control_messages.h"

#include <gtest/gtest.h>

#include "tests/core/client/test_bytes.h"

namespace lumivar::core::client {
namespace {

using testing::control;

TEST(ControlMessages, CommandsEncodeByteExact) {
  struct Case {
    const char* name;
    ControlCommand command;
    Bytes expect;
  };
  const Case cases[] = {
      {"request keyframe", RequestKeyframeCommand{}, control("03")},
      {"loss report 1,000,000 ppm", LossReportCommand{1'000'000}, control("04 40420f00")},
      {"loss report 0", LossReportCommand{0}, control("04 00000000")},
      {"speed test 3,000,000 kbit/s for 2 s", SpeedTestCommand{3'000'000, 2000}, control("20 c0c62d00 d0070000")},
      {"switch mode 1280x720@90", SwitchModeCommand{Mode{1280, 720, 90}}, control("01 00050000 d0020000 5a000000")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides go through to_hex so that a mismatch prints as hex text that can be read against
    // the table.
    EXPECT_EQ(testing::to_hex(encode_control_command(c.command)), testing::to_hex(c.expect));
  }
  // Five bytes are the magic plus the type; each 32-bit field then adds four, so three fields of a
  // mode give 4 + 1 + 12 = 17.
  EXPECT_EQ(encode_request_keyframe().size(), 5u);
  EXPECT_EQ(encode_loss_report(1).size(), 9u);
  EXPECT_EQ(encode_speed_test(1, 2).size(), 13u);
  EXPECT_EQ(encode_switch_mode({}).size(), 17u);
}

// Builds a speed result cut or padded to the given length. The literal is 29 bytes: magic and type
// (5), goodput (8) and four 32-bit fields (16).
Bytes speed_test_result(std::size_t length) {
  // goodput 0x0102030405060708, value 9, 2000 ms, 990 sent, 10 dropped, then filler
  Bytes m = control("21 0807060504030201 09000000 d0070000 de030000 0a000000");
  // A length of 40 grows the message with 0xee filler, and one of 20 passes through 21 before the
  // next resize cuts it.
  m.resize(std::max(length, std::size_t{21}), 0xee);
  m.resize(length);
  return m;
}

TEST(ControlMessages, HostMessagesAreRecognisedByLengthMagicAndType) {
  const Mode m1{1920, 1080, 60};
  const SpeedTestResult short_result{.host_goodput_bytes = 0x0102030405060708, .host_value = 9, .duration_ms = 2000};
  // The two counters are taken together or not at all: at 28 bytes the sent count is complete, yet
  // the result still equals the short one.
  SpeedTestResult full_result = short_result;
  full_result.wire_packets_sent = 990;
  full_result.send_dropped = 10;

  Bytes mode_reply_19 = control("02 01 80070000 38040000 3c000000 00");
  Bytes wrong_magic = control("02 01 80070000 38040000 3c000000");
  // Length and type still fit a mode reply, so only the magic check can reject this message.
  wrong_magic[3] = '1';
  // Has the 18 bytes of a mode reply but the type of a speed result, so a decoder that went by
  // length alone would misread it.
  Bytes speed_as_18 = speed_test_result(21);
  speed_as_18.resize(18);

  struct Case {
    const char* name;
    Bytes message;
    HostControlMessage expect;
  };
  const Case cases[] = {
      {"accepted mode reply", control("02 01 80070000 38040000 3c000000"), ModeReply{true, m1}},
      {"refused mode reply", control("02 00 80070000 38040000 3c000000"), ModeReply{false, m1}},
      {"any non-zero accepts", control("02 ff 80070000 38040000 3c000000"), ModeReply{true, m1}},
      {"mode reply of 19 bytes", mode_reply_19, UnknownControlMessage{}},
      {"mode reply of 17 bytes", control("02 01 80070000 38040000 3c0000"), UnknownControlMessage{}},
      {"wrong magic", wrong_magic, UnknownControlMessage{}},
      {"21-byte speed result", speed_test_result(21), short_result},
      {"28-byte speed result", speed_test_result(28), short_result},
      {"29-byte speed result", speed_test_result(29), full_result},
      {"40-byte speed result", speed_test_result(40), full_result},
      {"20-byte speed result", speed_test_result(20), UnknownControlMessage{}},
      {"18 bytes of type 0x21", speed_as_18, UnknownControlMessage{}},
      {"clock reply in a session", control("31 0000000000000000 0000000000000000 0000000000000000"),
       UnknownControlMessage{}},
      {"pair result in a session", control("13 01"), UnknownControlMessage{}},
      {"magic only", control(""), UnknownControlMessage{}},
      {"empty", Bytes{}, UnknownControlMessage{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_host_control_message(c.message), c.expect);
  }
}

}  // namespace
}  // namespace lumivar::core::client
