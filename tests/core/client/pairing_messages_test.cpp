/*
 * Covers the four messages of a pairing exchange: the client's request (0x10) and confirmation
 * (0x12) are encoded, and the host's challenge (0x11) and result (0x13) are parsed. They share the
 * control magic and the type byte. The parsers return errors, and the tests pin their exact kind
 * and text, so rewording a message or reordering the checks breaks them.
 */
#include "core/client/pairing_messages.h"

#include <gtest/gtest.h>

#include "tests/core/client/test_bytes.h"

namespace lumivar::core::client {
namespace {

using testing::control;
using testing::from_hex;

TEST(PairingMessages, RequestCarriesTheNameAndTheSpake2Message) {
  Bytes spake(33, 0x41);
  const Bytes req = encode_pair_request("deck", spake);
  Bytes expect = control("10 04 6465636b 2100");
  expect.insert(expect.end(), spake.begin(), spake.end());
  EXPECT_EQ(req, expect);
  // The eight bytes around the two texts are magic (4), type (1), name length (1) and the 16-bit
  // message length (2).
  EXPECT_EQ(req.size(), 8u + 4 + 33);

  struct Case {
    const char* name;
    std::string device_name;
    std::size_t sent;
  };
  // The name in a Hello is cut on a character boundary instead; using that cut here would send 63
  // bytes in the second case, not 64.
  const Case cases[] = {
      {"70 ASCII characters", std::string(70, 'a'), 64},
      // The count is in bytes, cut even inside a character.
      {"character across byte 64", std::string(63, 'a') + "\xc3\xa9", 64},
      {"empty", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes m = encode_pair_request(c.device_name, spake);
    ASSERT_EQ(m.size(), 8 + c.sent + 33);
    EXPECT_EQ(m[5], c.sent);
    EXPECT_EQ(std::string(m.begin() + 6, m.begin() + 6 + static_cast<std::ptrdiff_t>(c.sent)),
              c.device_name.substr(0, c.sent));
    // The message length sits right behind the name, low byte first, so its offset moves with the
    // bytes actually sent.
    EXPECT_EQ(m[6 + c.sent], 33);
    EXPECT_EQ(m[7 + c.sent], 0);
  }
}

TEST(PairingMessages, ConfirmIsMagicTypeAndTag) {
  PairTag tag;
  // Counting bytes make a reversed or shifted tag visible, and 4 + 1 + 32 gives the 37 bytes.
  for (std::size_t i = 0; i < tag.size(); ++i) tag[i] = static_cast<std::uint8_t>(i);
  const Bytes m = encode_pair_confirm(tag);
  ASSERT_EQ(m.size(), 37u);
  EXPECT_EQ(m, control("12 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"));
}

// Takes the declared length m apart from the number of bytes really appended, so that a challenge
// can promise more than it holds.
Bytes challenge(std::size_t m, std::size_t actual_message, std::size_t tag) {
  Bytes out = control("11");
  out.push_back(static_cast<std::uint8_t>(m & 0xff));
  out.push_back(static_cast<std::uint8_t>(m >> 8));
  out.insert(out.end(), actual_message, 0x42);
  out.insert(out.end(), tag, 0x77);
  return out;
}

// Magic and type are checked before the lengths, so four bytes fail as a bad challenge while five
// or six, with the right type, fail as a truncated length field. The declared message must then
// fit: challenge(33, 32, 0) ends one byte short of it. Whatever follows must be exactly the
// 32-byte tag, neither shorter nor longer.
TEST(PairingMessages, ChallengeChecksRunInOrderWithTheirTexts) {
  Bytes wrong_type = challenge(33, 33, 32);
  wrong_type[4] = 0x13;
  Bytes wrong_magic = challenge(33, 33, 32);
  wrong_magic[0] = 'X';
  struct Case {
    const char* name;
    Bytes message;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"sound", challenge(33, 33, 32), nullptr},
      {"empty host message", challenge(0, 0, 32), nullptr},
      {"empty", Bytes{}, "bad PairChallenge"},
      {"four bytes", control(""), "bad PairChallenge"},
      {"wrong type, any length", wrong_type, "bad PairChallenge"},
      {"wrong magic", wrong_magic, "bad PairChallenge"},
      {"type only", control("11"), "truncated field"},
      {"six bytes", control("11 21"), "truncated field"},
      {"message overruns", challenge(33, 32, 0), "field overruns message"},
      {"length says 65535", challenge(65535, 33, 32), "field overruns message"},
      {"tag one byte short", challenge(33, 33, 31), "bad PairChallenge confirm"},
      {"tag one byte long", challenge(33, 33, 33), "bad PairChallenge confirm"},
      {"no tag", challenge(33, 33, 0), "bad PairChallenge confirm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_pair_challenge(c.message);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().debug();
      // The host message starts after magic, type and the 16-bit length, 4 + 1 + 2 = 7, and ends
      // where the 32-byte tag begins.
      EXPECT_EQ(r->host_message, Bytes(c.message.begin() + 7, c.message.end() - 32));
      EXPECT_EQ(r->host_tag, [] {
        PairTag t;
        t.fill(0x77);
        return t;
      }());
    } else {
      // Has to stop the test here, since error() below is only meaningful on a failed result.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), CoreError::invalid_arg(c.error));
    }
  }
  EXPECT_EQ(parse_pair_challenge(challenge(0, 0, 32))->host_message.size(), 0u);
}

// Accepts exactly six bytes with a non-zero last byte. A well-formed refusal gives the crypto
// error and a malformed reply gives invalid_arg, so a caller can tell the two apart. The row with
// the handshake magic shows that the right length and type are not enough.
TEST(PairingMessages, ResultAcceptsOnlyAnExactAcceptingReply) {
  struct Case {
    const char* name;
    Bytes message;
    std::optional<CoreError> error;
  };
  const Case cases[] = {
      {"accepted", control("13 01"), std::nullopt},
      {"0x02 counts as accepted", control("13 02"), std::nullopt},
      {"refused", control("13 00"), CoreError::crypto()},
      {"seven bytes", control("13 01 00"), CoreError::invalid_arg("bad PairResult")},
      {"five bytes", control("13"), CoreError::invalid_arg("bad PairResult")},
      {"type 0x12", control("12 01"), CoreError::invalid_arg("bad PairResult")},
      {"handshake magic", from_hex("4c4d5631 13 01"), CoreError::invalid_arg("bad PairResult")},
      {"empty", Bytes{}, CoreError::invalid_arg("bad PairResult")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = check_pair_result(c.message);
    if (!c.error) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    }
  }
}

}  // namespace
}  // namespace lumivar::core::client
