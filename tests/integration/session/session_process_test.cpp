// The client library against the lumivar-testhost process: the approval
// line on its standard input, a checksummed frame stream, and its
// JSON-lines record of the client's datagrams.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/client/client_identity.h"
#include "core/client/client_session.h"
#include "core/client/pairing.h"
#include "tests/integration/session/flood.h"

namespace lumivar {
namespace {

using namespace std::chrono_literals;

class HostProcess {
 public:
  explicit HostProcess(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> argv{const_cast<char*>(LUMIVAR_TESTHOST)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = ::fdopen(out[0], "r");
  }
  ~HostProcess() {
    if (pid_ < 0) {
      std::fclose(stdout_);
      return;
    }
    say("quit");
    ::close(stdin_);
    int status = 0;
    for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    std::fclose(stdout_);
  }
  // Ends the host without a word, as a crash or a pulled plug would.
  void kill() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  void say(const std::string& line) {
    const std::string l = line + "\n";
    (void)!::write(stdin_, l.data(), l.size());
  }
  // The next event line; blocks (the test's own time-out bounds it).
  nlohmann::json next() {
    char buf[65536];
    if (!std::fgets(buf, sizeof buf, stdout_)) return {};
    return nlohmann::json::parse(buf, nullptr, false);
  }
  nlohmann::json next_of(const std::string& event) {
    for (;;) {
      auto e = next();
      if (e.is_null() || e.value("event", "") == event) return e;
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* stdout_ = nullptr;
};

TEST(SessionProcess, ApprovalLineStreamAndDatagramLog) {
  HostProcess host({"--await-approval", "--fec", "gf16", "--frames", "60", "--frame-bytes", "20000", "--fps", "200",
                    "--skip-every", "6", "--loss", "0.05", "--reorder", "--seed", "4"});
  const auto listening = host.next_of("listening");
  ASSERT_TRUE(listening.contains("port"));
  const auto port = listening["port"].get<std::uint16_t>();

  std::optional<core::Result<std::shared_ptr<core::client::ClientSession>>> session;
  std::thread connecting([&] {
    session = core::client::ClientSession::connect(
        {.host = "127.0.0.1", .port = port, .mode = core::Mode{1920, 1080, 60}}, 10s);
  });
  EXPECT_FALSE(host.next_of("hello").is_null());
  std::this_thread::sleep_for(100ms);
  host.say("approve");
  connecting.join();
  ASSERT_TRUE(session->has_value()) << session->error().debug();
  auto& s = ***session;
  EXPECT_EQ(core::client::fingerprint_hex(s.host_fp), listening["fingerprint"].get<std::string>());

  host.say("stream");
  std::size_t frames = 0;
  for (;;) {
    auto f = s.recv_video(1s);
    if (!f) break;
    EXPECT_NE(f->frame_index % 6, 5u);  // flagged frames never arrive
    // The last four bytes are the FNV-1a of the rest.
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i + 4 < f->data.size(); ++i) h = (h ^ f->data[i]) * 16777619u;
    std::uint32_t sum = 0;
    for (std::size_t k = 0; k < 4; ++k) sum |= std::uint32_t{f->data[f->data.size() - 4 + k]} << (8 * k);
    EXPECT_EQ(h, sum) << f->frame_index;
    ++frames;
  }
  EXPECT_EQ(frames, 50u);

  s.send_input(core::client::InputEvent{core::client::InputKind::KeyDown, 0x41, 0, 0, 0});
  const auto datagram = host.next_of("datagram");
  EXPECT_EQ(datagram["kind"], "input");
  EXPECT_EQ(datagram["bytes"], "c80041000000000000000000000000000000");

  session->value().reset();
  const auto closed = host.next_of("closed");
  EXPECT_EQ(closed["reason"], "client closed");
}

// One process, one port: a pairing connection and then a session pinned to
// the fingerprint the pairing gave, each recognised by its first message.
TEST(SessionProcess, PairingAndThenAPinnedSessionOnOnePort) {
  HostProcess host({"--pair-pin", "2468"});
  const auto listening = host.next_of("listening");
  ASSERT_TRUE(listening.contains("port"));
  const auto port = listening["port"].get<std::uint16_t>();
  const auto me = core::client::generate_client_identity().value();

  auto paired = core::client::pair_with_pin("127.0.0.1", port, me, "2468", "desk", 10s);
  ASSERT_TRUE(paired.has_value()) << paired.error().debug();
  EXPECT_EQ(core::client::fingerprint_hex(*paired), listening["fingerprint"].get<std::string>());
  const auto seen = host.next_of("paired");
  EXPECT_EQ(seen["device_name"], "desk");
  EXPECT_EQ(seen["client_fingerprint"], core::client::fingerprint_hex(core::client::cert_fingerprint(me.cert_pem).value()));

  auto session = core::client::ClientSession::connect(
      {.host = "127.0.0.1", .port = port, .mode = core::Mode{1280, 720, 60}, .pin = *paired, .identity = me}, 10s);
  ASSERT_TRUE(session.has_value()) << session.error().debug();
  EXPECT_FALSE(host.next_of("hello").is_null());
  EXPECT_NE(host.next_of("port_announce")["port"].get<std::uint16_t>(), 0);
  session->reset();
  // The pairing connection's own close may come first.
  auto closed = host.next_of("closed");
  while (!closed.is_null() && closed["reason"] == "pair done") closed = host.next_of("closed");
  EXPECT_EQ(closed["reason"], "client closed");
}

// A host that dies while datagrams from its data address keep coming: the
// connection's idle time-out still ends the session (the pump sees the stop
// flag however full the data socket is), and the reader sees Closed then.
TEST(SessionProcess, AHostKilledDuringAFloodIsNoticedAtTheIdleTimeOut) {
  HostProcess host({});
  const auto listening = host.next_of("listening");
  ASSERT_TRUE(listening.contains("port"));
  auto session = core::client::ClientSession::connect(
      {.host = "127.0.0.1", .port = listening["port"].get<std::uint16_t>(), .mode = core::Mode{1280, 720, 60}}, 10s);
  ASSERT_TRUE(session.has_value()) << session.error().debug();
  const auto announce = host.next_of("port_announce");
  ASSERT_TRUE(announce.contains("host_port"));
  const auto client_port = announce["port"].get<std::uint16_t>();
  const auto host_port = announce["host_port"].get<std::uint16_t>();

  host.kill();
  const auto killed = std::chrono::steady_clock::now();
  testing::Flood flood(host_port, client_port, 25s);
  std::optional<core::CoreError> ended;
  while (!ended && std::chrono::steady_clock::now() - killed < 30s) {
    auto f = (*session)->recv_video(500ms);
    if (!f && f.error().kind() != core::CoreError::Kind::NoFrame && f.error().kind() != core::CoreError::Kind::Timeout) {
      ended = f.error();
    }
  }
  const auto took = std::chrono::steady_clock::now() - killed;
  const std::uint64_t sent = flood.sent();
  flood.stop();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, core::CoreError::closed());
  RecordProperty("noticed_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // The idle time-out is 8 s; the flood must not stretch it.
  EXPECT_GT(took, 7s);
  EXPECT_LT(took, 10s) << "flood of " << sent << " datagrams";
  EXPECT_GT(sent, 100'000u);
}

}  // namespace
}  // namespace lumivar
