/*
 * Runs the lumivar executable as a child process and checks its exit status, its output and the
 * files it leaves in a temporary home. Successful pairings need a second child, the test host,
 * which writes JSON event lines: the first supplies its port and fingerprint, later ones tell what
 * it received from the client. A test therefore starts the host, checks up(), runs the client and
 * then reads events in the order they occur, because next_event drops those it passes over. Cases
 * that need a fixed port or a read-only mount are skipped where private namespaces cannot be had.
 */
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/file_io.h"
#include "client/known_hosts.h"
#include "core/client/client_identity.h"
#include "tests/client/temp_home.h"
#include "tests/testkit/child_process.h"
#include "tests/testkit/lsan_suppressions.h"
#include "tests/testkit/sandbox.h"

namespace lumivar::cli_test {
namespace {

using namespace std::chrono_literals;
using client::KnownHost;
using testkit::Background;
using testkit::EnvChanges;
using testkit::Finished;
using testkit::enter_private_network;
using testkit::make_read_only;
using testkit::run;

// Ends each pairing failure checked here, including a timeout and a malformed address, so only the
// text before it tells the causes apart.
const std::string kSuffix = " (wrong PIN, or pairing not armed on the host?)\n";
// The window road without a display: GTK cannot start, says so in the log
// and the run ends with 1 (the window itself is tested under a display
// server in tests/integration/window).
const std::string kNoDisplay = "WARN Gtk: Failed to open display\n";

// A running lumivar-testhost and what its event log said at start.
class TestHost {
 public:
  // Port 0 lets the system pick a free port, which comes back in the listening event. The host
  // ends itself after 150 s, longer than the 120 s granted to the slowest client run. A failed
  // start cannot be asserted in a constructor, so it shows as up() being false.
  explicit TestHost(std::vector<std::string> options, const std::string& listen = "127.0.0.1:0") {
    std::vector<std::string> argv = {LUMIVAR_TESTHOST_EXE, "--listen", listen, "--exit-after-ms", "150000"};
    argv.insert(argv.end(), options.begin(), options.end());
    process_.emplace(argv, EnvChanges{});
    const auto listening = next_event("listening", 10s);
    if (listening) {
      port_ = listening->at("port").get<std::uint16_t>();
      fingerprint_ = listening->at("fingerprint").get<std::string>();
    }
  }

  // The fingerprint is filled only from the listening event, so an empty one means that the event
  // did not come within 10 s.
  bool up() const { return !fingerprint_.empty(); }
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& fingerprint() const { return fingerprint_; }

  // The next event of that name, skipping others.
  std::optional<nlohmann::json> next_event(const std::string& name, std::chrono::milliseconds limit) {
    // One deadline covers the whole search, so unrelated events cannot stretch it: with a limit of
    // 5 s, a skipped line after 3 s leaves 2 s for the next read.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      const auto line = process_->next_line(left);
      if (!line) return std::nullopt;
      // The last argument turns off exceptions: a line that is not JSON gives a discarded value
      // and is skipped like an event of another name.
      auto event = nlohmann::json::parse(*line, nullptr, false);
      if (!event.is_discarded() && event.value("event", "") == name) return event;
    }
  }

  std::string log() const {
    std::string text;
    for (const auto& l : process_->lines()) text += l + "\n";
    return text;
  }

 private:
  // Optional because the argument list is put together in the constructor body before the process
  // can start.
  std::optional<Background> process_;
  std::uint16_t port_ = 0;
  std::string fingerprint_;
};

class Cli : public client::testing::TempHome {
 protected:
  // Runs once before the first test, so that hosts and clients started later inherit the same
  // network. Failure is only recorded, as just one test depends on it.
  static void SetUpTestSuite() { private_network_ = enter_private_network(); }

  // The read-only mount has to go before the base class finishes, so that dir() is writable again
  // by then. MNT_DETACH takes it away even while something still uses it.
  void TearDown() override {
    if (read_only_) ::umount2(dir().c_str(), MNT_DETACH);
    TempHome::TearDown();
  }

  // Runs lumivar with this test's HOME and colourless, default-filtered logs.
  Finished lumivar(std::vector<std::string> args, EnvChanges env = {}, std::chrono::milliseconds limit = 30s) {
    args.insert(args.begin(), LUMIVAR_EXE);
    EnvChanges all = {{"HOME", home().string()}, {"NO_COLOR", "1"}, {"LUMIVAR_LOG", std::nullopt}};
    // The caller's entries replace the defaults, and an empty optional removes a variable:
    // {"HOME", nullopt} runs the client with no HOME instead of the temporary one.
    for (auto& [k, v] : env) all[k] = v;
    return run(args, all, limit);
  }

  // A file that cannot be read gives a visible marker, so a comparison fails with a readable
  // message.
  std::string file(std::string_view name) { return client::read_file(dir() / name).value_or("<missing>"); }
  bool exists(std::string_view name) { return std::filesystem::exists(dir() / name); }

  // Drops one final newline, then cuts after the newline before it. For "a\nb\n", end is 3, the
  // search from index 2 finds the newline at 1, and one character from index 2 is returned: "b".
  // Text without an inner newline comes back whole.
  static std::string last_line(const std::string& text) {
    if (text.empty()) return "";
    const auto end = text.back() == '\n' ? text.size() - 1 : text.size();
    const auto start = text.rfind('\n', end == 0 ? 0 : end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
  }

  static inline bool private_network_ = false;
  // Set only once the mount has succeeded, so TearDown does not unmount a directory that was never
  // mounted.
  bool read_only_ = false;
};

TEST_F(Cli, PairsPrintsTheLineAndSavesTheHostAsPaired) {
  TestHost host({"--pair-pin", "4821"});
  ASSERT_TRUE(host.up()) << host.log();

  const auto first = lumivar({"--pair", "4821", "--connect", host.address(), "--host-label", "Den PC"});
  EXPECT_EQ(first.exit_status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  // Only the last line is compared, because the first run also logs the new identity to standard
  // output.
  EXPECT_EQ(last_line(first.out), "paired " + host.address() + " fp=" + host.fingerprint());
  EXPECT_TRUE(first.out.ends_with("\n"));
  // The identity was made on this first run, and its log line shares standard output.
  EXPECT_NE(first.out.find("lumivar_client::trust: generated client identity cert=" + (dir() / "client-cert.pem").string()),
            std::string::npos)
      << first.out;
  struct stat st{};
  ASSERT_EQ(::stat((dir() / "client-key.pem").c_str(), &st), 0);
  // The mask removes the file type bits; what remains must let only the owner read and write the
  // private key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto paired = host.next_event("paired", 5s);
  ASSERT_TRUE(paired.has_value()) << host.log();
  // The name sent when --name is not given.
  EXPECT_EQ(paired->at("device_name"), "Steam Deck");
  const auto client_fp = core::client::cert_fingerprint(file("client-cert.pem"));
  ASSERT_TRUE(client_fp.has_value());
  // The fingerprint is computed again from the saved certificate, which proves that the client
  // presented the very one it stored.
  EXPECT_EQ(paired->at("client_fingerprint"), core::client::fingerprint_hex(*client_fp));

  const std::vector<KnownHost> saved = {{"Den PC", "127.0.0.1", host.port(), host.fingerprint(), true}};
  // The expected text comes from the program's own writer, so this checks which values were saved,
  // not the JSON layout.
  EXPECT_EQ(file("client-known-hosts.json"), client::known_hosts_json(saved).value());

  // Again with the same identity: a padded PIN, another device name, no label.
  const auto second = lumivar({"--name", "Deck Two", "--connect", host.address(), "--pair", "  4821\t"});
  EXPECT_EQ(second.exit_status, 0) << second.err;
  // The whole output can be compared now: the stored identity is loaded, so no line about
  // generating one comes first.
  EXPECT_EQ(second.out, "paired " + host.address() + " fp=" + host.fingerprint() + "\n");
  const auto again = host.next_event("paired", 5s);
  ASSERT_TRUE(again.has_value()) << host.log();
  EXPECT_EQ(again->at("device_name"), "Deck Two");
  EXPECT_EQ(again->at("client_fingerprint"), core::client::fingerprint_hex(*client_fp));
  // The entry is replaced rather than added. One host remains, and without a label its name is the
  // address instead of "Den PC".
  EXPECT_EQ(client::load_known_hosts().hosts,
            (std::vector<KnownHost>{{"127.0.0.1", "127.0.0.1", host.port(), host.fingerprint(), true}}));
}

TEST_F(Cli, FailedPairingsPrintOneLineAndSaveNothing) {
  // A wrong PIN, an unarmed host and a refusal give the same Crypto error; only a malformed
  // challenge is reported differently. The last two rows fail on the address itself and need no
  // host.
  const struct {
    const char* what;
    bool host;  // start a test host with these options
    std::vector<std::string> host_options;
    std::string pin;
    std::string connect;  // without a host
    std::string err;
  } cases[] = {
      {"wrong PIN", true, {"--pair-pin", "4821"}, "4822", "", "pairing failed: Crypto" + kSuffix},
      {"pairing not armed", true, {}, "4821", "", "pairing failed: Crypto" + kSuffix},
      {"host refuses", true, {"--pair-pin", "4821", "--pair-mode", "refuse"}, "4821", "",
       "pairing failed: Crypto" + kSuffix},
      {"malformed challenge", true, {"--pair-pin", "4821", "--pair-mode", "challenge-long"}, "4821", "",
       "pairing failed: InvalidArg(\"bad PairChallenge confirm\")" + kSuffix},
      {"host name instead of an address", false, {}, "4821", "localhost:9777",
       "pairing failed: InvalidArg(\"host:port\")" + kSuffix},
      {"empty host", false, {}, "4821", ":9777", "pairing failed: InvalidArg(\"host:port\")" + kSuffix},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop so that each row's host ends with its row and the next starts with
    // fresh options.
    std::optional<TestHost> host;
    std::string connect = c.connect;
    if (c.host) {
      host.emplace(c.host_options);
      ASSERT_TRUE(host->up()) << host->log();
      connect = host->address();
    }
    const auto result = lumivar({"--pair", c.pin, "--connect", connect});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, c.err);
    // Standard output need not be empty, since the first row logs the new identity; it just must
    // not announce a pairing.
    EXPECT_EQ(result.out.find("paired "), std::string::npos) << result.out;
    EXPECT_FALSE(exists("client-known-hosts.json"));
    // The identity was still made and kept for the next attempt.
    EXPECT_TRUE(exists("client-key.pem"));
  }
}

TEST_F(Cli, NobodyListeningFailsWithTheTransportError) {
  // Port 9 on loopback: nothing answers there.
  const auto result = lumivar({"--pair", "4821", "--connect", "127.0.0.1:9"});
  EXPECT_EQ(result.exit_status, 1);
  // The system error in between is left open; only the frame around it is fixed.
  EXPECT_TRUE(result.err.starts_with("pairing failed: Io(")) << result.err;
  EXPECT_TRUE(result.err.ends_with(kSuffix)) << result.err;
  EXPECT_FALSE(exists("client-known-hosts.json"));
}

TEST_F(Cli, SilentHostTimesOutAfterNinetySeconds) {
  TestHost host({"--pair-pin", "4821", "--pair-mode", "silent"});
  ASSERT_TRUE(host.up()) << host.log();
  const auto start = std::chrono::steady_clock::now();
  // The limit lies well above the expected 90 s, so a client that hangs shows up as timed_out
  // instead of blocking the suite.
  const auto result = lumivar({"--pair", "4821", "--connect", host.address()}, {}, 120s);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.err, "pairing failed: Timeout" + kSuffix);
  // One second of slack below the 90 s and ten above, for process start and a loaded machine.
  EXPECT_GE(took, 89s);
  EXPECT_LT(took, 100s);
  // The request did reach the host, so the time was spent waiting for an answer and not on
  // connecting.
  EXPECT_TRUE(host.next_event("pair_request", 1s).has_value()) << host.log();
}

TEST_F(Cli, CommandLinesThatDoNotPair) {
  // The first three rows have a PIN but no usable --connect value, which is an error of its own.
  // The others end up without a PIN, since an option name is not taken as the value of --pair, and
  // they go on to the window.
  const struct {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string err;
    std::string out_ends;
  } cases[] = {
      {"no --connect", {"--pair", "4821"}, 1, "--pair requires --connect host[:port]\n", ""},
      {"--connect without a value", {"--pair", "4821", "--connect"}, 1, "--pair requires --connect host[:port]\n", ""},
      {"--connect followed by an option", {"--pair", "4821", "--connect", "--name", "x"}, 1,
       "--pair requires --connect host[:port]\n", ""},
      {"--pair followed by --connect", {"--pair", "--connect", "127.0.0.1:9777"}, 1, "", kNoDisplay},
      {"--pair last", {"--connect", "127.0.0.1:9777", "--pair"}, 1, "", kNoDisplay},
      {"--pair=PIN is not the option", {"--pair=4821", "--connect", "127.0.0.1:9777"}, 1, "", kNoDisplay},
      {"no options", {}, 1, "", kNoDisplay},
      {"other options only", {"--fullscreen", "--gapplication-service"}, 1, "", kNoDisplay},
  };
  // The display variables are removed below so that GTK fails the same way on a desktop as on a
  // machine without one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // GTK ends the process from inside gtk_init; a sanitizer build then
    // finds fontconfig's caches, which are not ours.
    const auto result = lumivar(c.args, {{"DISPLAY", std::nullopt},
                                         {"WAYLAND_DISPLAY", std::nullopt},
                                         {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                         {"LSAN_OPTIONS", testkit::lsan_options_in(home())}});
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_EQ(result.err, c.err);
    EXPECT_TRUE(result.out.ends_with(c.out_ends)) << result.out;
    // Any text ends with an empty string, so the check above proves nothing for these rows; here
    // the output must really be empty.
    if (c.out_ends.empty()) {
      EXPECT_EQ(result.out, "");
    }
    // Neither road got as far as the identity.
    EXPECT_FALSE(std::filesystem::exists(dir()));
  }
}

TEST_F(Cli, IdentityFailuresEndTheRunWithTheirChain) {
  // No host is needed: the identity is prepared before any connection, so the run ends without
  // touching the port.
  const auto unset = lumivar({"--pair", "4821", "--connect", "127.0.0.1:9777"}, {{"HOME", std::nullopt}});
  EXPECT_EQ(unset.exit_status, 1);
  EXPECT_EQ(unset.err, "client identity: HOME unset: environment variable not found\n");

  // The configuration directory cannot be made: a file stands in its way.
  ASSERT_TRUE(client::write_file(home() / ".config", "").has_value());
  const auto blocked = lumivar({"--pair", "4821", "--connect", "127.0.0.1:9777"});
  EXPECT_EQ(blocked.exit_status, 1);
  // Error 20 is ENOTDIR on Linux: a path below .config cannot be created while .config is a plain
  // file.
  EXPECT_EQ(blocked.err, "client identity: Not a directory (os error 20)\n");
  EXPECT_EQ(blocked.out, "");
}

TEST_F(Cli, PortEdgeCases) {
  TestHost ephemeral({"--pair-pin", "4821"});
  ASSERT_TRUE(ephemeral.up()) << ephemeral.log();
  const std::string line = "paired 127.0.0.1:" + std::to_string(ephemeral.port()) + " fp=" + ephemeral.fingerprint() + "\n";
  auto result = lumivar({"--pair", "4821", "--connect", "127.0.0.1:+" + std::to_string(ephemeral.port())});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_TRUE(result.out.ends_with(line)) << result.out;

  // Every unusable port falls back to 9777, which is free only in a network of our own.
  if (!private_network_) GTEST_SKIP() << "no private network namespace: port 9777 may belong to someone else";
  TestHost standard({"--pair-pin", "4821"}, "127.0.0.1:9777");
  ASSERT_TRUE(standard.up()) << standard.log();
  const std::string standard_line = "paired 127.0.0.1:9777 fp=" + standard.fingerprint() + "\n";
  for (const char* connect : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0.1:port", "127.0.0.1:-1",
                              "127.0.0.1:1:2", "127.0.0.1: 9777"}) {
    result = lumivar({"--pair", "4821", "--connect", connect});
    EXPECT_EQ(result.exit_status, 0) << connect << ": " << result.err;
    EXPECT_TRUE(result.out.ends_with(standard_line)) << connect << ": " << result.out;
  }
}

TEST_F(Cli, SaveFailureStillReportsSuccess) {
  TestHost host({"--pair-pin", "4821"});
  ASSERT_TRUE(host.up()) << host.log();
  // A directory with the file's name makes the save fail while the identity beside it can still be
  // written.
  std::filesystem::create_directories(dir() / "client-known-hosts.json");
  const auto result = lumivar({"--pair", "4821", "--connect", host.address()});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  // The failed save is not mentioned on standard error, and the status stays 0 because the pairing
  // itself worked.
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(last_line(result.out), "paired " + host.address() + " fp=" + host.fingerprint());
}

TEST_F(Cli, ReadOnlyConfigDirStillReportsSuccess) {
  TestHost host({"--pair-pin", "4821"});
  ASSERT_TRUE(host.up()) << host.log();
  // This run has to come before the mount: it creates the identity, which could not be written
  // afterwards, and the file whose content is compared at the end.
  ASSERT_EQ(lumivar({"--pair", "4821", "--connect", host.address(), "--host-label", "first"}).exit_status, 0);
  const std::string saved = file("client-known-hosts.json");

  if (!make_read_only(dir())) GTEST_SKIP() << "no private mount namespace for a read-only directory";
  read_only_ = true;
  const auto result = lumivar({"--pair", "4821", "--connect", host.address(), "--host-label", "second"});
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, "paired " + host.address() + " fp=" + host.fingerprint() + "\n");
  // Still the entry labelled "first": the second label was not written, and the old file was not
  // damaged by the attempt.
  EXPECT_EQ(file("client-known-hosts.json"), saved);
}

TEST_F(Cli, LoggingFollowsTheEnvironment) {
  // A host name fails pairing at once, after the identity has been made and logged.
  const struct {
    const char* what;
    EnvChanges env;
    bool logged;
    bool coloured;
  } cases[] = {
      {"NO_COLOR set", {{"NO_COLOR", "1"}}, true, false},
      {"NO_COLOR unset", {{"NO_COLOR", std::nullopt}}, true, true},
      {"NO_COLOR empty", {{"NO_COLOR", ""}}, true, true},
      {"filter above info", {{"LUMIVAR_LOG", "warn"}}, false, false},
      {"filter for another target", {{"LUMIVAR_LOG", "lumivar_core=info,lumivar_client=error"}}, false, false},
      {"filter for this target", {{"LUMIVAR_LOG", "error,lumivar_client::trust=info"}}, true, false},
      {"filter that does not parse", {{"LUMIVAR_LOG", "lumivar_client=loud"}}, true, false},
      {"empty filter", {{"LUMIVAR_LOG", ""}}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The line looked for is logged only when an identity is made, so each row must start without
    // one; otherwise only the first could show it.
    std::filesystem::remove_all(home() / ".config");
    const auto result = lumivar({"--pair", "4821", "--connect", "localhost"}, c.env);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "pairing failed: InvalidArg(\"host:port\")" + kSuffix);
    EXPECT_EQ(result.out.find("generated client identity") != std::string::npos, c.logged) << result.out;
    // Escape followed by a bracket opens a terminal colour sequence; finding one anywhere in the
    // output counts as coloured.
    EXPECT_EQ(result.out.find("\x1b[") != std::string::npos, c.coloured) << result.out;
  }
}

}  // namespace
}  // namespace lumivar::cli_test
