#pragma once
// Child processes for end-to-end tests: run one to completion with its
// output captured, or keep one (the test host, a display server, a sound
// daemon, the client) running in the background and read its standard
// output line by line, or let it write everything it says to a log file.
// Background processes are stopped by the pid they were started with.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <sys/types.h>

namespace lumivar::testkit {

// Environment changes: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct Finished {
  int exit_status = -1;  // -1 when killed or signalled
  bool timed_out = false;
  std::string out, err;
};

// Runs to completion; killed after `limit`.
Finished run(const std::vector<std::string>& argv, const EnvChanges& env, std::chrono::milliseconds limit);

class Background {
 public:
  enum class Input { Closed, Pipe };
  // Standard input is /dev/null, or with Input::Pipe a pipe say() writes to.
  Background(const std::vector<std::string>& argv, const EnvChanges& env, Input input = Input::Closed);
  // Standard output and standard error both go to `log_file` (nothing to
  // read with next_line).
  Background(const std::vector<std::string>& argv, const EnvChanges& env, const std::filesystem::path& log_file);
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background();

  // The next whole line of standard output (without its newline), or nullopt
  // at end of output or when `limit` passes first.
  std::optional<std::string> next_line(std::chrono::milliseconds limit);
  // Every line read so far (for failure messages).
  const std::vector<std::string>& lines() const { return lines_; }
  // Waits up to `limit` for the process to end, reading its output
  // meanwhile; its exit status (-1 when signalled), or nullopt when it still
  // runs. Lines written before the end stay readable with next_line().
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  pid_t pid() const { return pid_; }
  // Writes one line, or raw bytes, to its standard input; false when that
  // is not open (or the child has gone).
  bool say(const std::string& line);
  bool write(std::span<const std::uint8_t> bytes);
  // True while the process has not ended (reaps it when it has).
  bool running();
  // SIGTERM, then SIGKILL after two seconds; returns its exit status (-1
  // when it was signalled or already gone).
  int stop();
  // SIGKILL at once, as a crash would end it.
  void kill_now();

 private:
  bool read_some(int timeout_ms);  // false at end of output
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;
  int exit_status_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
};

}  // namespace lumivar::testkit
