/*
 * Checks the bytes of the first handshake message and of the port announcement. A Hello is a fixed
 * 26-byte part followed by a tail whose items have no tags and are told apart by position alone.
 * The tests start from base(), change some tail fields and compare the result with the fixed bytes
 * plus the expected tail. A second test covers how long texts are shortened before their length
 * byte is written.
 */
#include "core/client/hello.h"

#include <gtest/gtest.h>

#include "core/client/port_announce.h"
#include "tests/core/client/test_bytes.h"

namespace lumivar::core::client {
namespace {

using testing::from_hex;

// Leaves the tail fields at their defaults, so its encoding is the fixed part alone and matches
// kFixed.
Hello base() {
  Hello h;
  h.mode = Mode{.width = 1920, .height = 1080, .refresh_hz = 60};
  h.compositor = 1;
  h.gamepad = 2;
  h.bitrate_kbps = 20000;
  return h;
}

// magic, version 2, 1920, 1080, 60, compositor 1, pad 2, 20000 kbit/s
const std::string kFixed = "4c4d5631 02000000 80070000 38040000 3c000000 01 02 204e0000";

// The tail order is name, extra, flag, channels, with each text behind a one-byte length. Because
// position is the only key, a later item forces placeholders for the earlier ones: six channels
// alone gives 00 00 00 06. An absent text and an empty one differ only when nothing follows, where
// the empty one still writes its 00.
TEST(Hello, TailItemsAreWrittenExactlyWhenTheyOrALaterOneAreNotDefault) {
  struct Case {
    const char* name;
    Hello hello;
    std::string tail_hex;
  };
  auto with = [](auto change) {
    Hello h = base();
    change(h);
    return h;
  };
  const Case cases[] = {
      {"all defaults", base(), ""},
      {"six channels", with([](Hello& h) { h.audio_channels = 6; }), "00 00 00 06"},
      {"eight channels", with([](Hello& h) { h.audio_channels = 8; }), "00 00 00 08"},
      {"flag only", with([](Hello& h) { h.extra_flag = 1; }), "00 00 01"},
      {"extra only", with([](Hello& h) { h.extra = "x"; }), "00 01 78"},
      {"empty extra is present", with([](Hello& h) { h.extra = ""; }), "00 00"},
      {"name only", with([](Hello& h) { h.device_name = "deck"; }), "04 6465636b"},
      {"empty name is present", with([](Hello& h) { h.device_name = ""; }), "00"},
      {"name and channels", with([](Hello& h) {
         h.device_name = "ab";
         h.audio_channels = 6;
       }),
       "02 6162 00 00 06"},
      {"everything", with([](Hello& h) {
         h.device_name = "n";
         h.extra = "e";
         h.extra_flag = 7;
         h.audio_channels = 8;
       }),
       "01 6e 01 65 07 08"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(testing::to_hex(encode_hello(c.hello)), testing::to_hex(from_hex(kFixed + c.tail_hex)));
  }
  EXPECT_EQ(encode_hello(base()).size(), 26u);
}

TEST(Hello, LongTextsAreCutOnCharacterBoundaries) {
  const std::string ascii70(70, 'a');
  const std::string two_byte_at_64 = std::string(63, 'a') + "\xc3\xa9" + "zz";  // é spans bytes 64 and 65
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::size_t cut;
  };
  // The cut moves back to the start of a character that does not fit whole. With 62 ASCII bytes
  // and a four-byte character, the end would be 66, past the limit of 64, so 62 bytes remain.
  const Case cases[] = {
      {"70 ASCII bytes", ascii70, 64, 64},
      {"two-byte character across the limit", two_byte_at_64, 64, 63},
      {"exactly at the limit", std::string(64, 'b'), 64, 64},
      {"four-byte character across the limit", std::string(62, 'a') + "\xf0\x9f\x94\x91", 64, 62},
      {"short", "abc", 64, 3},
      {"extra limit", std::string(126, 'a') + "\xe3\x83\x94", 128, 126},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_prefix(c.text, c.limit), std::string_view(c.text).substr(0, c.cut));
  }

  Hello h = base();
  h.device_name = two_byte_at_64;
  const Bytes name_only = encode_hello(h);
  ASSERT_EQ(name_only.size(), 26u + 1 + 63);
  // The length byte counts the bytes left after the cut, 63 and not 64; otherwise a reader would
  // run one byte into the next item.
  EXPECT_EQ(name_only[26], 63);

  h.device_name = std::string(200, 'n');
  h.extra = std::string(200, 'e');
  h.extra_flag = 1;
  h.audio_channels = 6;
  // 26 fixed, 1 + 64 for the name, 1 + 128 for the extra text, one flag byte and one channel byte
  // make 222.
  EXPECT_EQ(encode_hello(h).size(), 222u);  // the longest Hello
}

TEST(PortAnnounce, MagicThenLittleEndianPort) {
  // 9778 is 0x2632, so the low byte 32 comes first.
  EXPECT_EQ(encode_port_announce(9778), from_hex("4c4d5631 3226"));
  EXPECT_EQ(encode_port_announce(0), from_hex("4c4d5631 0000"));
  EXPECT_EQ(encode_port_announce(65535), from_hex("4c4d5631 ffff"));
}

}  // namespace
}  // namespace lumivar::core::client
