/*
 * A Welcome message is put together from hex text and parsed, then checked field by field. It has
 * 53 fixed bytes that must be there and up to 13 tail bytes that may be cut off at any point, each
 * missing field keeping its default. The tests change the length or single bytes of a good
 * message, which separates what is refused, a short message or a wrong magic, from what is mapped
 * to a fallback value.
 */
#include "core/client/welcome.h"

#include <gtest/gtest.h>

#include "tests/core/client/test_bytes.h"

namespace lumivar::core::client {
namespace {

using testing::from_hex;

// The 53 fixed bytes: header word 0x01020304, data port 9778, 2560x1440@120,
// FEC 1, 25 %, 64 data shards per block, 1200-byte shards, encryption on,
// key 00..0f, session id 0x1122334455667788.
const std::string kFixedHex =
    "4c4d5631 04030201 3226 000a0000 a0050000 78000000 01 19 4000 b004 01"
    "000102030405060708090a0b0c0d0e0f 8877665544332211";
// compositor 4, pad 3, word 0xa1b2c3d4, 10 bits, colour 9/16/9/1, chroma 3, 6 channels
const std::string kTailHex = "04 03 d4c3b2a1 0a 09 10 09 01 03 06";

// tail_bytes may be at most 13, the length of the tail; more would read past its end.
Bytes welcome_of(std::size_t tail_bytes) {
  Bytes m = from_hex(kFixedHex);
  const Bytes tail = from_hex(kTailHex);
  m.insert(m.end(), tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(tail_bytes));
  return m;
}

TEST(Welcome, FixedPartFieldsComeFromTheirOffsets) {
  const Bytes m = welcome_of(0);
  // Guards the hex text itself: a lost digit pair would shift every later offset.
  ASSERT_EQ(m.size(), 53u);
  auto w = parse_welcome(m);
  ASSERT_TRUE(w) << w.error().debug();
  // Numbers are little-endian: the bytes 04 03 02 01 give 0x01020304, and 32 26 give 0x2632 =
  // 9778.
  EXPECT_EQ(w->header_word, 0x01020304u);
  EXPECT_EQ(w->data_port, 9778);
  EXPECT_EQ(w->mode, (Mode{.width = 2560, .height = 1440, .refresh_hz = 120}));
  EXPECT_TRUE(w->fec_is_gf16());
  EXPECT_EQ(w->recovery_percent, 25);
  EXPECT_EQ(w->max_data_per_block, 64);
  EXPECT_EQ(w->shard_payload, 1200);
  EXPECT_TRUE(w->encrypt);
  EXPECT_EQ(testing::to_hex(w->session_key), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(w->session_id, 0x1122334455667788u);
  EXPECT_EQ(w->host_info, HostStreamInfo{});  // every tail field at its default
  EXPECT_EQ(w->host_info.bit_depth, 8);
  EXPECT_EQ(w->host_info.color, (ColorDescription{.primaries = 1, .transfer = 1, .matrix = 1, .full_range = 0}));
  EXPECT_EQ(w->host_info.chroma, 1);
  EXPECT_EQ(w->host_info.audio_channels, 2);
}

TEST(Welcome, TailFieldsAreTakenOnlyWhenWhollyPresent) {
  HostStreamInfo full;
  full.compositor = 4;
  full.gamepad = 3;
  full.welcome_word = 0xa1b2c3d4;
  full.bit_depth = 10;
  full.color = {.primaries = 9, .transfer = 16, .matrix = 9, .full_range = 1};
  full.chroma = 3;
  full.audio_channels = 6;

  // Tries every cut from no tail to the whole one. The expected value starts from the defaults and
  // gains a field only once its last byte is there: the word fills tail bytes 2 to 5, so it first
  // counts at length 6.
  for (std::size_t tail = 0; tail <= 13; ++tail) {
    SCOPED_TRACE(53 + tail);
    HostStreamInfo expect;
    if (tail >= 1) expect.compositor = full.compositor;
    if (tail >= 2) expect.gamepad = full.gamepad;
    if (tail >= 6) expect.welcome_word = full.welcome_word;  // 3..5 bytes hold only part of it
    if (tail >= 7) expect.bit_depth = full.bit_depth;
    if (tail >= 8) expect.color.primaries = full.color.primaries;
    if (tail >= 9) expect.color.transfer = full.color.transfer;
    if (tail >= 10) expect.color.matrix = full.color.matrix;
    if (tail >= 11) expect.color.full_range = full.color.full_range;
    if (tail >= 12) expect.chroma = full.chroma;
    if (tail >= 13) expect.audio_channels = full.audio_channels;
    Bytes m = welcome_of(std::min<std::size_t>(tail, 13));
    auto w = parse_welcome(m);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->host_info, expect);
  }

  Bytes longer = welcome_of(13);
  longer.insert(longer.end(), {0xff, 0xff, 0xff});  // past offset 65: ignored
  auto w = parse_welcome(longer);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->host_info, full);
}

TEST(Welcome, OutOfRangeValuesAreMappedNotRefused) {
  struct Case {
    std::size_t offset;
    std::uint8_t value;
    // A pointer to member lets one table check different fields of the same type.
    std::uint8_t HostStreamInfo::*field;
    std::uint8_t expect;
  };
  // Each row changes one byte of a full message. Compositor and gamepad codes above 4 become 0;
  // chroma stays 3 or becomes 1; of the channel counts tried, 6 and 8 stay and the others become
  // 2. Bit depth is passed through, even 0.
  const Case cases[] = {
      {53, 7, &HostStreamInfo::compositor, 0},   {53, 5, &HostStreamInfo::compositor, 0},
      {53, 4, &HostStreamInfo::compositor, 4},   {54, 5, &HostStreamInfo::gamepad, 0},
      {54, 0xff, &HostStreamInfo::gamepad, 0},   {54, 1, &HostStreamInfo::gamepad, 1},
      {64, 2, &HostStreamInfo::chroma, 1},       {64, 0, &HostStreamInfo::chroma, 1},
      {64, 3, &HostStreamInfo::chroma, 3},       {65, 4, &HostStreamInfo::audio_channels, 2},
      {65, 6, &HostStreamInfo::audio_channels, 6}, {65, 8, &HostStreamInfo::audio_channels, 8},
      {65, 0, &HostStreamInfo::audio_channels, 2}, {59, 0, &HostStreamInfo::bit_depth, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "=" + std::to_string(c.value));
    Bytes m = welcome_of(13);
    m[c.offset] = c.value;
    auto w = parse_welcome(m);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->host_info.*c.field, c.expect);
  }

  // Only the value 1 selects GF16; this byte is not read as a general true or false.
  const std::pair<std::uint8_t, bool> fec[] = {{0, false}, {1, true}, {2, false}, {0xff, false}};
  for (auto [byte, gf16] : fec) {
    Bytes m = welcome_of(0);
    m[22] = byte;
    EXPECT_EQ(parse_welcome(m)->fec_is_gf16(), gf16) << int(byte);
  }
  Bytes m = welcome_of(0);
  // Encryption is on for a nonzero byte, and 0x80 shows that the lowest bit alone does not decide.
  m[28] = 0x80;
  EXPECT_TRUE(parse_welcome(m)->encrypt);
  m[28] = 0;
  EXPECT_FALSE(parse_welcome(m)->encrypt);
}

TEST(Welcome, ShortOrForeignMessagesAreBadWelcome) {
  Bytes short52 = welcome_of(0);
  short52.pop_back();
  Bytes typed = welcome_of(13);
  // Long enough in every other way, so only the fourth magic byte can cause the refusal.
  typed[3] = 'c';
  const Bytes cases[] = {short52, typed, Bytes{}, from_hex("4c4d5631")};
  for (const Bytes& m : cases) {
    auto w = parse_welcome(m);
    ASSERT_FALSE(w) << m.size();
    // Length and magic failures give the same error, so a caller can't tell them apart.
    EXPECT_EQ(w.error().debug(), R"(InvalidArg("bad Welcome"))");
  }
}

}  // namespace
}  // namespace lumivar::core::client
