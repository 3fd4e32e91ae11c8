/*
 * Runs the test host as a child process with pipes on its standard input and output, and turns the
 * lines it prints into JSON events. Construction blocks until the host reports its port and
 * fingerprint. Reading goes through next_line, which keeps partial lines in a buffer and records
 * each parsed event; wait_event moves a cursor over that record, so it returns an event at most
 * once. There is no locking, so an object belongs to one thread. Destruction ends the child and
 * fails the test if it exited badly.
 */
#include "tests/integration/testhost/testhost_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace lumivar::test {

// ASSERT macros cannot be used in a constructor, so a failure is recorded and leaves port_ at 0
// and fingerprint_ empty.
TestHostProcess::TestHostProcess(std::vector<std::string> args) {
  int pipe_fds[2];
  int in_fds[2];
  // Close-on-exec keeps the parent's pipe ends out of the child; the copies that dup2 makes on its
  // standard input and output do not carry the flag and survive the exec.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0 || pipe2(in_fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, in_fds[0], STDIN_FILENO);
  std::vector<std::string> argv_s = {LUMIVAR_TESTHOST_PATH};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // A host left behind by a crashed test still ends by itself.
  argv_s.push_back("--exit-after-ms");
  argv_s.push_back("60000");
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this write end, the exit of the host would not read as end of file, and
  // next_line would wait out its deadline.
  close(pipe_fds[1]);
  close(in_fds[0]);
  out_fd_ = pipe_fds[0];
  in_fd_ = in_fds[1];
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    // A failed spawn leaves pid_ unspecified, and the destructor signals any pid above 0.
    pid_ = -1;
    return;
  }
  auto listening = wait_event("listening", std::chrono::seconds(10));
  if (!listening) {
    ADD_FAILURE() << "the test host did not start listening";
    return;
  }
  port_ = (*listening)["port"].get<std::uint16_t>();
  fingerprint_ = (*listening)["fingerprint"].get<std::string>();
}

TestHostProcess::~TestHostProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    bool ended = false;
    // Polls for up to 500 times 10 ms, so a host has about 5 s to end by itself before it is
    // killed.
    for (int i = 0; i < 500 && !ended; ++i) {
      ended = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
      ADD_FAILURE() << "the test host did not end on SIGTERM";
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      // A crash, a sanitizer report or a leak in the host.
      ADD_FAILURE() << "the test host ended badly, status " << status;
    }
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (in_fd_ >= 0) close(in_fd_);
}

void TestHostProcess::say(const std::string& line) {
  const std::string text = line + "\n";
  if (in_fd_ < 0 || write(in_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ADD_FAILURE() << "cannot write to the test host";
  }
}

std::optional<nlohmann::json> TestHostProcess::next_line(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Buffered lines come before the deadline check: one read can bring several lines, and those
    // are still returned after the time is up.
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_discarded()) {
        ADD_FAILURE() << "test host wrote a line that is not JSON: " << line;
        continue;
      }
      events_.push_back(j);
      return j;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || out_fd_ < 0) return std::nullopt;
    pollfd p{out_fd_, POLLIN, 0};
    // The cast rounds down, so with 0.4 ms left it gives 0 and poll would give up early; adding 1
    // waits past the deadline instead.
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
    const int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = read(out_fd_, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<nlohmann::json> TestHostProcess::wait_event(const std::string& name, std::chrono::milliseconds wait) {
  // Looks first at events that drain has read but no wait has passed. With the cursor at 0 and a
  // match at index 1, that event is returned and the cursor moves to 2.
  for (; scanned_ < events_.size(); ++scanned_) {
    if (events_[scanned_]["event"] == name) return events_[scanned_++];
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (auto j = next_line(deadline)) {
    // Events skipped here are behind the cursor for good: a later wait cannot return them, though
    // events() still holds them.
    scanned_ = events_.size();
    if ((*j)["event"] == name) return j;
  }
  return std::nullopt;
}

void TestHostProcess::drain(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (next_line(deadline)) {
  }
}

std::string write_temp_file(const std::string& name, const std::string& text) {
  const char* dir = std::getenv("TEST_TMPDIR");
  std::filesystem::path base = dir ? dir : std::filesystem::temp_directory_path();
  base /= "lumivar-it-" + std::to_string(getpid());
  std::filesystem::create_directories(base);
  const auto path = base / name;
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before a caller can pass the path to a host.
  std::ofstream(path) << text;
  return path.string();
}

}  // namespace lumivar::test
