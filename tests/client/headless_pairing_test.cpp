/*
 * Runs the command-line pairing with a fake identity loader and a fake pairing function, so no
 * network or real certificate is involved. Each run picks the PIN from the arguments, then passes
 * everything to run_headless_pairing, and the fakes record what reached them. The tests compare
 * that record, the exit status, both output texts and the known-hosts file under the temporary
 * home. The error members must be set before a run, as the fakes read them when called.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/command_line.h"
#include "client/file_io.h"
#include "client/headless_pairing.h"
#include "client/known_hosts.h"
#include "temp_home.h"

namespace lumivar::client {
namespace {

using core::CoreError;
using core::client::ClientIdentity;

struct PairCall {
  std::string host;
  std::uint16_t port;
  std::string pin, device_name;
  std::chrono::milliseconds timeout;
};

// The bytes count up from 0xA0, so the hex text begins a0a1a2. Neighbouring bytes differ, which
// lets a swapped or shifted byte show up in a comparison.
Fingerprint sample_fp() {
  Fingerprint fp{};
  for (std::size_t i = 0; i < fp.size(); ++i) fp[i] = static_cast<std::uint8_t>(0xA0 + i);
  return fp;
}

class HeadlessPairing : public testing::TempHome {
 protected:
  // Runs the road the way main does: --pair's value picked by arg_value.
  HeadlessOutcome run(std::vector<std::string> args) {
    // The name takes the place of argv[0]. The vector is a by-value copy, so the case tables are
    // not changed.
    args.insert(args.begin(), "lumivar");
    const auto pin = arg_value(args, "--pair");
    EXPECT_TRUE(pin.has_value());
    const IdentityLoader loader = [this]() -> AppResult<ClientIdentity> {
      // Counted before the error check, so a failing load still shows up as 1.
      ++identity_loads_;
      if (identity_error_) return std::unexpected(*identity_error_);
      return ClientIdentity{"cert", "key"};
    };
    const PairFunction pair = [this](const std::string& host, std::uint16_t port, const ClientIdentity& id,
                                     const std::string& pin_text, const std::string& name,
                                     std::chrono::milliseconds timeout) -> core::Result<Fingerprint> {
      EXPECT_EQ(id.cert_pem, "cert");
      // Recorded before the error check too, so a refused pairing still leaves its call behind for
      // the tests to count.
      calls_.push_back({host, port, pin_text, name, timeout});
      if (pair_error_) return core::fail(*pair_error_);
      return sample_fp();
    };
    return run_headless_pairing(args, pin.value_or(""), loader, pair);
  }

  std::vector<PairCall> calls_;
  int identity_loads_ = 0;
  // An empty optional in either error member lets the matching fake succeed.
  std::optional<AppError> identity_error_;
  std::optional<CoreError> pair_error_;
};

TEST_F(HeadlessPairing, PassesTheCommandLineToThePairing) {
  // The rows fix the fallbacks. A port that is missing, empty, too large (70000 does not fit 16
  // bits) or malformed ("1:2") becomes 9777 and the run goes on, while "+9000" parses as 9000 and
  // ":0" gives an empty host with port 0. Blanks around the PIN are trimmed. A --name followed by
  // another option counts as having no value, so the default name is used. When an option is
  // repeated, the first one wins.
  const struct {
    std::vector<std::string> args;
    const char* host;
    std::uint16_t port;
    const char* pin;
    const char* name;
  } cases[] = {
      {{"--pair", "1234", "--connect", "127.0.0.1:9000"}, "127.0.0.1", 9000, "1234", "Steam Deck"},
      {{"--connect", "10.0.0.5", "--pair", " \t1234\n"}, "10.0.0.5", 9777, "1234", "Steam Deck"},
      {{"--pair", "1234", "--connect", "10.0.0.5:", "--name", "Den PC"}, "10.0.0.5", 9777, "1234", "Den PC"},
      {{"--pair", "1234", "--connect", "10.0.0.5:70000"}, "10.0.0.5", 9777, "1234", "Steam Deck"},
      {{"--pair", "1234", "--connect", "10.0.0.5:+9000"}, "10.0.0.5", 9000, "1234", "Steam Deck"},
      {{"--pair", "1234", "--connect", "10.0.0.5:1:2"}, "10.0.0.5", 9777, "1234", "Steam Deck"},
      {{"--pair", "1234", "--connect", ":0"}, "", 0, "1234", "Steam Deck"},
      {{"--pair", "1234", "--connect", "10.0.0.5", "--name", "--host-label", "x"}, "10.0.0.5", 9777, "1234",
       "Steam Deck"},
      {{"--pair", "1234", "--pair", "9999", "--connect", "10.0.0.5", "--connect", "10.0.0.6"}, "10.0.0.5", 9777,
       "1234", "Steam Deck"},
      {{"--pair", "-", "--connect", "10.0.0.5"}, "10.0.0.5", 9777, "-", "Steam Deck"},
  };
  for (const auto& c : cases) {
    // One fixture serves all rows, so the previous row's call has to go before the size check.
    calls_.clear();
    const auto outcome = run(c.args);
    // This has to be an ASSERT, as the lines below index calls_[0].
    ASSERT_EQ(calls_.size(), 1u) << ::testing::PrintToString(c.args);
    EXPECT_EQ(calls_[0].host, c.host);
    EXPECT_EQ(calls_[0].port, c.port);
    EXPECT_EQ(calls_[0].pin, c.pin);
    EXPECT_EQ(calls_[0].device_name, c.name);
    EXPECT_EQ(calls_[0].timeout, std::chrono::seconds(90));
    EXPECT_EQ(outcome.exit_status, 0);
  }
}

TEST_F(HeadlessPairing, SuccessPrintsHostAndPortAndSavesThePairedHost) {
  const std::string fp_hex = fp_to_hex(sample_fp());
  // Already saved from a first-use connection: the entry is updated in place.
  ASSERT_TRUE(save_known_hosts(std::vector<KnownHost>{{"other", "10.9.9.9", 1, "ff", true},
                                                      {"old label", "10.0.0.7", 9777, fp_hex, false}})
                  .has_value());

  const auto outcome = run({"--pair", "1234", "--connect", "10.0.0.5:9001", "--host-label", "Den"});
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.stdout_text, "paired 10.0.0.5:9001 fp=" + fp_hex + "\n");
  EXPECT_EQ(outcome.stderr_text, "");
  EXPECT_EQ(load_known_hosts().hosts,
            (std::vector<KnownHost>{{"other", "10.9.9.9", 1, "ff", true}, {"Den", "10.0.0.5", 9001, fp_hex, true}}));

  // Without a label the host text is the saved name.
  std::filesystem::remove(dir() / "client-known-hosts.json");
  EXPECT_EQ(run({"--pair", "1234", "--connect", "10.0.0.5"}).stdout_text, "paired 10.0.0.5:9777 fp=" + fp_hex + "\n");
  EXPECT_EQ(load_known_hosts().hosts, (std::vector<KnownHost>{{"10.0.0.5", "10.0.0.5", 9777, fp_hex, true}}));
}

TEST_F(HeadlessPairing, SaveFailureStillReportsSuccess) {
  // A directory sitting at the file's path makes the save fail. The pairing itself has succeeded
  // by then, so the outcome is the same as on success and stderr stays empty.
  std::filesystem::create_directories(dir() / "client-known-hosts.json");
  const auto outcome = run({"--pair", "1234", "--connect", "10.0.0.5"});
  EXPECT_EQ(outcome.exit_status, 0);
  EXPECT_EQ(outcome.stdout_text, "paired 10.0.0.5:9777 fp=" + fp_to_hex(sample_fp()) + "\n");
  EXPECT_EQ(outcome.stderr_text, "");
}

TEST_F(HeadlessPairing, FailuresPrintOneLineAndExitWithOne) {
  // The hint follows every failure of the pairing call, even a time-out or a bad address, but not
  // failures that come before that call.
  const std::string suffix = " (wrong PIN, or pairing not armed on the host?)\n";
  // The two counts show how far a run got. A missing --connect stops it before the identity is
  // loaded (0, 0), an identity error stops it before pairing (1, 0), and a pairing error comes
  // after both (1, 1). The texts also fix the format: an AppError prints its cause after a colon,
  // and quotes inside an I/O message are escaped.
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::optional<AppError> identity_error;
    std::optional<CoreError> pair_error;
    std::string stderr_text;
    int identity_loads;
    std::size_t pair_calls;
  } cases[] = {
      {"no --connect", {"--pair", "1234"}, {}, {}, "--pair requires --connect host[:port]\n", 0, 0},
      {"--connect without a value", {"--pair", "1234", "--connect", "--name", "x"}, {}, {},
       "--pair requires --connect host[:port]\n", 0, 0},
      {"identity", {"--pair", "1234", "--connect", "10.0.0.5"},
       AppError("HOME unset", AppError("environment variable not found")), {},
       "client identity: HOME unset: environment variable not found\n", 1, 0},
      {"wrong PIN", {"--pair", "1234", "--connect", "10.0.0.5"}, {}, CoreError::crypto(),
       "pairing failed: Crypto" + suffix, 1, 1},
      {"time-out", {"--pair", "1234", "--connect", "10.0.0.5"}, {}, CoreError::timeout(),
       "pairing failed: Timeout" + suffix, 1, 1},
      {"address", {"--pair", "1234", "--connect", "host.example"}, {}, CoreError::invalid_arg("host:port"),
       "pairing failed: InvalidArg(\"host:port\")" + suffix, 1, 1},
      {"transport", {"--pair", "1234", "--connect", "10.0.0.5"}, {},
       CoreError::io(core::IoError::other("handshake \"failed\"")),
       "pairing failed: Io(Custom { kind: Other, error: \"handshake \\\"failed\\\"\" })" + suffix, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    calls_.clear();
    identity_loads_ = 0;
    identity_error_ = c.identity_error;
    pair_error_ = c.pair_error;
    const auto outcome = run(c.args);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.stderr_text, c.stderr_text);
    EXPECT_EQ(outcome.stdout_text, "");
    EXPECT_EQ(identity_loads_, c.identity_loads);
    EXPECT_EQ(calls_.size(), c.pair_calls);
    // The rows share one home directory, so a file written by an earlier row would make the later
    // ones fail as well.
    EXPECT_FALSE(std::filesystem::exists(dir() / "client-known-hosts.json"));
  }
}

}  // namespace
}  // namespace lumivar::client
