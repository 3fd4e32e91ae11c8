#pragma once
// Child processes for end-to-end tests: run one to completion with its
// output captured, or keep one (the test host, a display server, the
// client) running in the background and read its standard output line by
// line. Background processes are stopped by the pid they were started with.

#include <chrono>
#include <map>
#include <optional>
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
  Background(const std::vector<std::string>& argv, const EnvChanges& env);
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
  // SIGTERM, and SIGKILL after two seconds.
  void stop();

 private:
  bool read_some(int timeout_ms);  // false at end of output
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
};

}  // namespace lumivar::testkit
