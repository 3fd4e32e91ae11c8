/*
 * Recorded vectors and fresh exchanges both drive the same two steps: a start that yields a
 * message and a state, then a finish that takes that state with the peer's message and yields a
 * host tag and a client tag. For vectors the random bytes come from the file, so messages and tags
 * can be compared exactly. Fresh runs draw their own, so only agreement or difference between the
 * sides can be checked. The helpers report through ADD_FAILURE and also return a bool, which
 * run_vector_file counts. HMAC-SHA-256 and the constant-time comparison are tested on their own at
 * the end.
 */
#include "core/client/spake2.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/core/client/test_bytes.h"

namespace lumivar::core::client {
namespace {

using nlohmann::json;
using testing::from_hex;
using testing::to_hex;

// Any letter other than "A" counts as side B.
Spake2Side side_of(const std::string& letter) { return letter == "A" ? Spake2Side::A : Spake2Side::B; }

// Every input is hex text, the identities included. A missing field throws from at() and ends the
// test.
Spake2Start start_from(Spake2Side side, const json& inputs) {
  const auto password = from_hex(inputs.at("password_hex").get<std::string>());
  const auto id_a = from_hex(inputs.at("id_a").get<std::string>());
  const auto id_b = from_hex(inputs.at("id_b").get<std::string>());
  const auto random = from_hex(inputs.at("random").get<std::string>());
  // The span below has a fixed length, so the field must hold exactly this many bytes.
  EXPECT_EQ(random.size(), kSpake2RandomBytes);
  return spake2_start_with_random(side, password, id_a, id_b,
                                  std::span<const std::uint8_t, kSpake2RandomBytes>(random.data(), kSpake2RandomBytes));
}

struct Tally {
  int passed = 0;
  int total = 0;
};

// One side of a full exchange: its own message, then finishing with the
// other side's message gives the tags that side recorded.
bool check_side(Spake2Side side, const json& own, const std::string& peer_message) {
  // With the recorded random bytes the start is deterministic, which is what allows the exact
  // comparison of its message.
  Spake2Start start = start_from(side, own);
  bool ok = true;
  if (to_hex(start.message) != own.at("message").get<std::string>()) {
    ADD_FAILURE() << "own message differs: " << to_hex(start.message);
    // No return here: the finish still runs, so one pass reports both a wrong message and wrong
    // tags.
    ok = false;
  }
  // The state is moved in, so each start serves one finish.
  auto tags = spake2_finish(std::move(start.state), from_hex(peer_message));
  if (!tags) {
    ADD_FAILURE() << "finish failed: " << tags.error().debug();
    return false;
  }
  if (to_hex(tags->host_tag) != own.at("host_tag").get<std::string>() ||
      to_hex(tags->client_tag) != own.at("client_tag").get<std::string>()) {
    ADD_FAILURE() << "tags differ: host " << to_hex(tags->host_tag) << " client " << to_hex(tags->client_tag);
    ok = false;
  }
  return ok;
}

bool check_exchange(const json& v) {
  // Each side is given the message the other one sent: A finishes with message_b, B with
  // message_a.
  bool ok = check_side(Spake2Side::A, v.at("side_a"), v.at("message_b").get<std::string>());
  // The call stands before "&& ok" so that side B is checked even when side A has failed.
  ok = check_side(Spake2Side::B, v.at("side_b"), v.at("message_a").get<std::string>()) && ok;
  const bool agree = v.at("keys_agree").get<bool>();
  const auto& a = v.at("side_a");
  const auto& b = v.at("side_b");
  // Checks the file against itself, not the code: equal host tags must be recorded exactly when
  // keys_agree is true.
  if (agree != (a.at("host_tag") == b.at("host_tag"))) {
    ADD_FAILURE() << "recorded agreement does not match the recorded tags";
    ok = false;
  }
  // The top-level tags are read only when the keys agree, as && stops first otherwise. Comparing
  // them with side A is enough for the host tag, which was just found equal on both sides.
  if (agree && (v.at("host_tag") != a.at("host_tag") || v.at("client_tag") != a.at("client_tag"))) {
    ADD_FAILURE() << "top-level tags differ from the sides'";
    ok = false;
  }
  return ok;
}

// A damaged or odd peer message. Where the reference refuses, so must we.
// Where it derives a key from an element outside what a strict group check
// admits, refusing is the preferred outcome and the reference's key is also
// accepted; where the strict check admits the element, only its key passes.
bool check_negative(const json& n) {
  const Spake2Side side = side_of(n.at("receiving_side").get<std::string>());
  const json& state = n.at("state");
  // The state object holds the receiving side's own inputs and its recorded message, so a mismatch
  // below means the setup is wrong and the peer message is not tried.
  Spake2Start start = start_from(side, state);
  if (to_hex(start.message) != state.at("message").get<std::string>()) {
    ADD_FAILURE() << "own message differs";
    return false;
  }
  auto tags = spake2_finish(std::move(start.state), from_hex(n.at("peer_message").get<std::string>()));
  const bool reference_ok = n.at("crate_result") == "ok";
  // An entry without this field counts as not admitted, so a refusal is then accepted.
  const bool strict_ok = n.value("strict_profile_result", std::string("error")) == "ok";
  // Dereferences tags and reads the recorded ones, so it may be called only after a successful
  // finish and where the reference has tags. Both call sites below come after those checks.
  auto reference_tags = [&] {
    return to_hex(tags->host_tag) == n.at("host_tag").get<std::string>() &&
           to_hex(tags->client_tag) == n.at("client_tag").get<std::string>();
  };
  // Reference refuses: only a Crypto error passes. Reference accepts but the strict check does
  // not: a Crypto error or the reference's tags pass. When both accept, control goes past this
  // block and only the tags pass.
  if (!reference_ok || !strict_ok) {
    if (!tags) {
      // The kind matters too: a refusal for some other reason would not show that the element was
      // rejected.
      if (tags.error().kind() != CoreError::Kind::Crypto) {
        ADD_FAILURE() << "refused with " << tags.error().debug() << " instead of Crypto";
        return false;
      }
      return true;
    }
    if (!reference_ok) {
      ADD_FAILURE() << "accepted a message the reference refuses";
      return false;
    }
    if (!reference_tags()) {
      ADD_FAILURE() << "accepted an odd element with a key that is not the reference's";
      return false;
    }
    return true;
  }
  if (!tags) {
    ADD_FAILURE() << "refused an admissible element: " << tags.error().debug();
    return false;
  }
  if (!reference_tags()) {
    ADD_FAILURE() << "tags differ";
    return false;
  }
  return true;
}

Tally run_vector_file(const std::string& path) {
  Tally tally;
  std::ifstream in(path);
  if (!in) {
    ADD_FAILURE() << "cannot open " << path;
    // The tally is still zero here, so the caller's check on total fails as well.
    return tally;
  }
  const json doc = json::parse(in);
  const json& constants = doc.at("constants");
  // The labels that go into the tags are fixed text; this catches a vector file made with
  // different ones.
  EXPECT_EQ(constants.at("host_label_hex"), to_hex(std::string_view("lumivar-pair-host-1")));
  EXPECT_EQ(constants.at("client_label_hex"), to_hex(std::string_view("lumivar-pair-client-1")));
  for (const json& v : doc.at("vectors")) {
    // Adds the vector's name to every failure reported inside the helpers.
    SCOPED_TRACE("vector " + v.at("name").get<std::string>());
    ++tally.total;
    if (check_exchange(v)) ++tally.passed;
  }
  for (const json& n : doc.at("negative")) {
    SCOPED_TRACE("negative " + n.at("name").get<std::string>());
    ++tally.total;
    if (check_negative(n)) ++tally.passed;
  }
  std::printf("spake2 vectors: %d of %d passed (%s)\n", tally.passed, tally.total, path.c_str());
  return tally;
}

TEST(Spake2Vectors, SharedFileAndAnyNamedByTheEnvironment) {
  const Tally shared = run_vector_file(std::string(LUMIVAR_SHARED_DIR) + "/interop/spake2-vectors.json");
  // Without this, a file with empty lists would pass as 0 of 0.
  EXPECT_GT(shared.total, 0);
  EXPECT_EQ(shared.passed, shared.total);
  // An unset and an empty variable both mean that there is no second file.
  if (const char* extra = std::getenv("LUMIVAR_SPAKE2_VECTORS"); extra != nullptr && *extra != '\0') {
    const Tally more = run_vector_file(extra);
    EXPECT_GT(more.total, 0);
    EXPECT_EQ(more.passed, more.total);
  }
}

std::array<std::uint8_t, 32> fingerprint(std::uint8_t fill) {
  std::array<std::uint8_t, 32> fp{};
  fp.fill(fill);
  return fp;
}

struct Exchange {
  Result<Spake2Tags> a;
  Result<Spake2Tags> b;
};

// Each side gets its own PIN and its own view of both identities, so a test can make the two
// disagree on one input at a time.
Exchange run(std::string_view pin_a, std::string_view pin_b, ByteSpan a_id_a, ByteSpan a_id_b, ByteSpan b_id_a,
             ByteSpan b_id_b) {
  const auto pa = testing::bytes_of(pin_a);
  const auto pb = testing::bytes_of(pin_b);
  Spake2Start a = spake2_start(Spake2Side::A, pa, a_id_a, a_id_b);
  Spake2Start b = spake2_start(Spake2Side::B, pb, b_id_a, b_id_b);
  // The first byte of a message names the side that sent it.
  EXPECT_EQ(a.message[0], 'A');
  EXPECT_EQ(b.message[0], 'B');
  // Only the states are moved from; both messages stay valid for the opposite side's finish.
  return {spake2_finish(std::move(a.state), b.message), spake2_finish(std::move(b.state), a.message)};
}

TEST(Spake2, FreshExchangesAgreeOnlyOnTheSamePinAndIdentityOrder) {
  const auto client = fingerprint(0x11);
  const auto host = fingerprint(0x22);

  const Exchange same = run("4821", "4821", client, host, client, host);
  ASSERT_TRUE(same.a && same.b);
  EXPECT_EQ(same.a->host_tag, same.b->host_tag);
  EXPECT_EQ(same.a->client_tag, same.b->client_tag);
  // The two tags must differ, or one side could answer with the tag it had just received.
  EXPECT_NE(same.a->host_tag, same.a->client_tag);

  ASSERT_TRUE(check_host_tag(*same.a, same.b->host_tag));
  Digest forged = same.b->host_tag;
  // One flipped bit in the last byte: a comparison that stopped early would miss it.
  forged[31] ^= 1;
  EXPECT_EQ(check_host_tag(*same.a, forged).error(), CoreError::crypto());
  EXPECT_FALSE(check_host_tag(*same.a, same.b->client_tag));

  const Exchange wrong_pin = run("4821", "4822", client, host, client, host);
  // A wrong PIN does not make the finish fail. Both sides get tags, and only comparing them
  // reveals the mismatch.
  ASSERT_TRUE(wrong_pin.a && wrong_pin.b);
  EXPECT_NE(wrong_pin.a->host_tag, wrong_pin.b->host_tag);

  // Side B holds the same two identities in the opposite order, so the order must count as well as
  // the values.
  const Exchange swapped = run("4821", "4821", client, host, host, client);
  ASSERT_TRUE(swapped.a && swapped.b);
  EXPECT_NE(swapped.a->host_tag, swapped.b->host_tag);
  EXPECT_NE(swapped.a->client_tag, swapped.b->client_tag);
}

TEST(Spake2, FreshStartsDrawNewSecrets) {
  // All inputs are the same for both starts, so only fresh randomness can make the messages
  // differ.
  const auto id = fingerprint(0x33);
  const auto pin = testing::bytes_of("0000");
  const Spake2Start one = spake2_start(Spake2Side::A, pin, id, id);
  const Spake2Start two = spake2_start(Spake2Side::A, pin, id, id);
  EXPECT_NE(one.message, two.message);
}

TEST(Spake2, HmacFollowsTheStandardIncludingLongKeys) {
  struct Case {
    std::string key_hex;
    std::string label;
    std::string message;
    std::string mac_hex;
  };
  const std::string long_key(262, 'a');  // 131 bytes of 0xaa, longer than a block: hashed first
  // The first two rows share one MAC: label and message are joined with nothing between them, so
  // 16 + 12 bytes give the same result as one text of 28.
  const Case cases[] = {
      // RFC 4231 test case 2, with the text split between label and message.
      {"4a656665", "what do ya want ", "for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"4a656665", "", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // An empty key is padded to a block of zeros like any short key.
      {"", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "", "",
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
      // RFC 4231 test case 6.
      {long_key, "Test Using Larger Than Block-Size Key - Hash Key First", "",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + c.message);
    const auto key = from_hex(c.key_hex);
    EXPECT_EQ(to_hex(hmac_sha256(key, testing::bytes_of(c.label), testing::bytes_of(c.message))), c.mac_hex);
  }
}

TEST(Spake2, ConstantTimeEqualComparesWholeSpans) {
  const auto a = from_hex("00112233");
  EXPECT_TRUE(constant_time_equal(a, from_hex("00112233")));
  // The pairs differ in the last byte, then in the top bit of the first byte, then in length
  // alone, where the shorter span is a prefix of the longer. Two empty spans are equal.
  EXPECT_FALSE(constant_time_equal(a, from_hex("00112234")));
  EXPECT_FALSE(constant_time_equal(a, from_hex("80112233")));
  EXPECT_FALSE(constant_time_equal(a, from_hex("001122")));
  EXPECT_TRUE(constant_time_equal({}, {}));
}

}  // namespace
}  // namespace lumivar::core::client
