/*
 * Starts child processes with posix_spawn, collects their output over pipes and reaps them.
 * spawn() sets up the descriptors for both users: run() polls the two output pipes until they
 * close or the limit passes, while Background keeps the child and reads its output when asked. In
 * Background, read_some() moves bytes into pending_ and next_line() cuts lines from it. A pid_ of
 * -1 means there is no child left to signal or wait for, and a descriptor of -1 means closed, so
 * later calls skip them.
 */
#include "tests/testkit/child_process.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace lumivar::testkit {
namespace {

using Clock = std::chrono::steady_clock;

// Copies the test's environment without the names in changes, then adds those that have a value.
// Dropping first keeps a name from appearing twice.
std::vector<std::string> environment_with(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (!changes.contains(name)) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// The pointers refer into strings, which must outlive them and stay unchanged; posix_spawn needs
// the closing null.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Starts argv with its standard output on a new pipe, and its standard error
// on another one when `err_fd` is given (else it shares the test's); with
// a `log_file`, both go there instead.
// With `in_fd`, its standard input is a new pipe whose writing end that gets.
pid_t spawn(const std::vector<std::string>& argv, const EnvChanges& changes, int* out_fd, int* err_fd,
            const std::filesystem::path* log_file = nullptr, int* in_fd = nullptr) {
  int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
  // Close-on-exec keeps these ends out of the children; the copies dup2 makes on descriptors 0 to
  // 2 do not carry the flag and survive.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (in_fd != nullptr && ::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (log_file != nullptr) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_file->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    if (err_fd != nullptr) posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  }
  std::vector<std::string> args = argv;
  std::vector<std::string> env = environment_with(changes);
  auto c_args = c_strings(args);
  auto c_env = c_strings(env);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, c_args[0], &actions, nullptr, c_args.data(), c_env.data());
  // The parent has to close its copies of the writing ends, or reading would never reach end of
  // file after the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (in_fd != nullptr) {
    ::close(in_pipe[0]);
    *in_fd = in_pipe[1];
  }
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    if (in_fd != nullptr) ::close(in_pipe[1]);
    throw std::runtime_error("posix_spawn " + argv[0] + ": " + std::strerror(rc));
  }
  *out_fd = out_pipe[0];
  if (err_fd != nullptr) {
    *err_fd = err_pipe[0];
  } else {
    ::close(err_pipe[0]);
  }
  return pid;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // poll() waits forever on a negative timeout, so a passed deadline becomes 0.
  return left < 0 ? 0 : static_cast<int>(left);
}

int exit_status_of(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1; }

}  // namespace

Finished run(const std::vector<std::string>& argv, const EnvChanges& env, std::chrono::milliseconds limit) {
  Finished result;
  int fds[2];
  const pid_t pid = spawn(argv, env, &fds[0], &fds[1]);
  std::string* sinks[2] = {&result.out, &result.err};
  const auto deadline = Clock::now() + limit;
  int open = 2;
  while (open > 0) {
    pollfd pfds[2];
    int n = 0;
    // Maps a poll slot back to its stream: once stdout is closed, stderr sits in slot 0 but keeps
    // index 1.
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] >= 0) {
        pfds[n] = {fds[i], POLLIN, 0};
        which[n++] = i;
      }
    }
    const int ready = ::poll(pfds, static_cast<nfds_t>(n), remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    for (int k = 0; k < n; ++k) {
      // Other events than POLLIN count too, since a hangup may come without it; read() then
      // returns 0 and the stream is closed.
      if (pfds[k].revents == 0) continue;
      char buf[4096];
      const ssize_t got = ::read(fds[which[k]], buf, sizeof buf);
      if (got > 0) {
        sinks[which[k]]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[which[k]]);
        fds[which[k]] = -1;
        --open;
      }
    }
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  result.exit_status = exit_status_of(wstatus);
  return result;
}

Background::Background(const std::vector<std::string>& argv, const EnvChanges& env, Input input) {
  pid_ = spawn(argv, env, &out_fd_, nullptr, nullptr, input == Input::Pipe ? &in_fd_ : nullptr);
}

bool Background::say(const std::string& line) {
  const std::string text = line + "\n";
  return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool Background::write(std::span<const std::uint8_t> bytes) {
  if (in_fd_ < 0) return false;
  // A child that has gone must fail the write, not end the test process.
  static const bool ignored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignored;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(in_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Background::Background(const std::vector<std::string>& argv, const EnvChanges& env, const std::filesystem::path& log_file) {
  pid_ = spawn(argv, env, &out_fd_, nullptr, &log_file);
  // Nothing is written to the pipe; reading it would only see its end.
  ::close(out_fd_);
  out_fd_ = -1;
}

bool Background::running() {
  if (pid_ <= 0) return false;
  int wstatus = 0;
  const pid_t got = ::waitpid(pid_, &wstatus, WNOHANG);
  if (got == pid_) {
    exit_status_ = exit_status_of(wstatus);
    // Once reaped, the pid can be reused by the system, so it is forgotten to keep a later kill or
    // wait off a stranger.
    pid_ = -1;
    return false;
  }
  return true;
}

void Background::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int wstatus = 0;
  while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
  }
  exit_status_ = -1;
  pid_ = -1;
}

Background::~Background() { stop(); }

// Serves pending_ before reading, so lines buffered before the pipe closed still come out. If one
// read brings "a\nb\n", the first call returns a and the second returns b without touching the
// pipe. Text after the last newline is not returned.
std::optional<std::string> Background::next_line(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    const auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      lines_.push_back(line);
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    // False with out_fd_ still open means the wait gave nothing. At end of output the loop turns
    // once more and leaves through the check above.
    if (!read_some(remaining_ms(deadline)) && out_fd_ >= 0) return std::nullopt;
  }
}

// Also returns false when the timeout passes, so callers look at out_fd_ to tell that from the
// end.
bool Background::read_some(int timeout_ms) {
  while (true) {
    pollfd pfd{out_fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buf[4096];
    const ssize_t got = ::read(out_fd_, buf, sizeof buf);
    if (got > 0) {
      pending_.append(buf, static_cast<std::size_t>(got));
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    ::close(out_fd_);
    out_fd_ = -1;
    return false;
  }
}

// A child that was already reaped gives nullopt at once; its status is not reported again.
std::optional<int> Background::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (pid_ > 0) {
    int wstatus = 0;
    const pid_t done = ::waitpid(pid_, &wstatus, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      exit_status_ = exit_status_of(wstatus);
      // Whatever it wrote before it ended is still in the pipe.
      while (out_fd_ >= 0 && read_some(100)) {
      }
      return exit_status_;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    if (out_fd_ >= 0) {
      // Waiting in slices of at most 10 ms drains the pipe, since a full one would block the
      // child, and returns often to check for its exit.
      read_some(std::min(10, remaining_ms(deadline)));
    } else {
      ::usleep(10000);
    }
  }
  return std::nullopt;
}

int Background::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int wstatus = 0;
    // A process that ignores SIGTERM for two seconds is killed.
    for (int i = 0; i < 200; ++i) {
      // 200 checks 10 ms apart make up the two seconds; a child that exits early is reaped on the
      // next check.
      if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
        exit_status_ = exit_status_of(wstatus);
        pid_ = -1;
        break;
      }
      ::usleep(10000);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &wstatus, 0);
      exit_status_ = -1;
      pid_ = -1;
    }
  }
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
  // If running() or wait_exit() reaped the child earlier, this is the status they stored.
  return exit_status_;
}

}  // namespace lumivar::testkit
