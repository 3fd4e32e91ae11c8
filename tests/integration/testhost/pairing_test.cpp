// pair_with_pin against lumivar-testhost's pairing side.

#include <gtest/gtest.h>

#include "core/client/client_identity.h"
#include "core/client/pairing.h"
#include "tests/integration/testhost/testhost_process.h"

namespace lumivar::core::client {
namespace {

using namespace std::chrono_literals;
using test::TestHostProcess;

// fp_hex is computed from identity, and members are initialised in declaration order, so identity
// has to stay first.
struct Me {
  ClientIdentity identity = generate_client_identity().value();
  std::string fp_hex = fingerprint_hex(cert_fingerprint(identity.cert_pem).value());
};

Result<Fingerprint> pair(const TestHostProcess& host, const Me& me, std::string_view pin,
                         std::string_view name = "test-machine", std::chrono::milliseconds timeout = 10s) {
  return pair_with_pin("127.0.0.1", host.port(), me.identity, pin, name, timeout);
}

TEST(Pairing, RightPinGivesTheHostFingerprintAndTheHostVerifiesUs) {
  TestHostProcess host({"--pair-pin", "4821"});
  Me me;
  // Six characters more than the 64 the host is expected to log below, so the test also fixes
  // where a long device name is cut.
  const std::string name(70, 'n');
  auto r = pair(host, me, "4821", name);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(fingerprint_hex(*r), host.fingerprint_hex());
  // Events are awaited in the order the host logs them: wait_event steps past events that do not
  // match, so asking for "closed" first would use up "paired".
  auto paired = host.wait_event("paired", 5s);
  ASSERT_TRUE(paired.has_value());
  EXPECT_EQ((*paired)["client_fingerprint"], me.fp_hex);
  EXPECT_EQ((*paired)["client_tag_verified"], true);
  EXPECT_EQ((*paired)["device_name"], std::string(64, 'n'));
  auto closed = host.wait_event("closed", 5s);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ((*closed)["code"], 0);
  EXPECT_EQ((*closed)["reason"], "pair done");
}

TEST(Pairing, RefusalsAndMalformedRepliesGiveTheirErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<CoreError> error;  // nullopt: success
  };
  // The client gives 4821 in each row, so the first row makes the PIN wrong by arming the host
  // with 1111. The invalid_arg texts tell a reply whose fields cannot be read from one that reads
  // well but has the wrong size or type.
  const std::vector<Case> cases = {
      {"wrong pin", {"--pair-pin", "1111"}, CoreError::crypto()},
      {"not armed", {}, CoreError::crypto()},
      {"refused", {"--pair-pin", "4821", "--pair-mode", "refuse"}, CoreError::crypto()},
      {"host tag altered", {"--pair-pin", "4821", "--pair-mode", "wrong-tag"}, CoreError::crypto()},
      {"empty host message", {"--pair-pin", "4821", "--pair-mode", "challenge-empty"}, CoreError::crypto()},
      {"challenge one byte short", {"--pair-pin", "4821", "--pair-mode", "challenge-short"},
       CoreError::invalid_arg("bad PairChallenge confirm")},
      {"challenge one byte long", {"--pair-pin", "4821", "--pair-mode", "challenge-long"},
       CoreError::invalid_arg("bad PairChallenge confirm")},
      {"challenge of 6 bytes", {"--pair-pin", "4821", "--pair-mode", "challenge-truncated"},
       CoreError::invalid_arg("truncated field")},
      {"challenge of the wrong type", {"--pair-pin", "4821", "--pair-mode", "challenge-wrong-type"},
       CoreError::invalid_arg("bad PairChallenge")},
      {"challenge length overruns", {"--pair-pin", "4821", "--pair-mode", "challenge-overrun"},
       CoreError::invalid_arg("field overruns message")},
      {"result of 7 bytes", {"--pair-pin", "4821", "--pair-mode", "result-long"},
       CoreError::invalid_arg("bad PairResult")},
      {"result of the wrong type", {"--pair-pin", "4821", "--pair-mode", "result-wrong-type"},
       CoreError::invalid_arg("bad PairResult")},
      {"result byte 2 accepts", {"--pair-pin", "4821", "--pair-mode", "result-two"}, std::nullopt},
  };
  Me me;
  for (const auto& c : cases) {
    // A new host for each row keeps the event log to one exchange, and its destructor also fails
    // the test if the mode made the host exit badly.
    TestHostProcess host(c.args);
    auto r = pair(host, me, "4821");
    // A successful result has no error to compare, so this row leaves before the checks below.
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), *c.error) << c.name << ": " << r.error().debug();
    // Every failure after the connection is up still closes it as "pair done"
    // with code 1.
    auto closed = host.wait_event("closed", 5s);
    ASSERT_TRUE(closed.has_value()) << c.name;
    EXPECT_EQ((*closed)["code"], 1) << c.name;
    EXPECT_EQ((*closed)["reason"], "pair done") << c.name;
  }
}

TEST(Pairing, SilentHostTimesOutWithoutTheClose) {
  TestHostProcess host({"--pair-pin", "4821", "--pair-mode", "silent"});
  Me me;
  const auto started = std::chrono::steady_clock::now();
  auto r = pair(host, me, "4821", "n", 1500ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::timeout());
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 2500ms);  // no idle wait after a time-out
  // Shows that the request did reach the host, so the time-out came from the missing reply and not
  // from a failed connection.
  ASSERT_TRUE(host.wait_event("pair_request", 1s).has_value());
  // The absence of an event can only be checked for a while: this gives a late close half a second
  // to show up in events().
  host.drain(500ms);
  for (const auto& e : host.events()) EXPECT_NE(e["event"], "closed") << e.dump();
}

TEST(Pairing, AddressesThatAreNotIpLiteralsFailBeforeAnyTraffic) {
  TestHostProcess host({"--pair-pin", "4821"});
  Me me;
  // "::1" is a valid IPv6 literal and is expected to fail too, so being an IP literal is not
  // enough for an address to be accepted.
  for (const char* name : {"localhost", "::1", "127.0.0.1.5", ""}) {
    auto r = pair_with_pin(name, host.port(), me.identity, "4821", "n", 10s);
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), CoreError::invalid_arg("host:port")) << name;
  }
  host.drain(300ms);
  // The log is not empty, since the constructor has already read "listening"; these two are the
  // events that an accepted or a refused connection leaves.
  for (const auto& e : host.events()) {
    EXPECT_NE(e["event"], "connection");
    EXPECT_NE(e["event"], "handshake_failed");
  }
}

TEST(Pairing, UnreadableClientCertificate) {
  TestHostProcess host({"--pair-pin", "4821"});
  // Neither text is PEM, and the expected error names the certificate, so a bad certificate is
  // reported ahead of a bad key.
  ClientIdentity broken{"no certificate here", "no key"};
  auto r = pair_with_pin("127.0.0.1", host.port(), broken, "4821", "n", 10s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), CoreError::invalid_arg("client cert pem"));
}

}  // namespace
}  // namespace lumivar::core::client
