#pragma once
// Starts lumivar-testhost as a child process, writes command lines to its
// standard input and reads its JSON-lines event log with deadlines. The
// process is ended when the object goes.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace lumivar::test {

class TestHostProcess {
 public:
  // Waits (bounded) for the "listening" event; fails the test when it does not come.
  explicit TestHostProcess(std::vector<std::string> args);
  ~TestHostProcess();
  TestHostProcess(const TestHostProcess&) = delete;
  TestHostProcess& operator=(const TestHostProcess&) = delete;

  std::uint16_t port() const { return port_; }
  const std::string& fingerprint_hex() const { return fingerprint_; }

  // The next event called `name`, skipping others (kept for events()).
  std::optional<nlohmann::json> wait_event(const std::string& name, std::chrono::milliseconds wait);
  // One command line ("stream", "close", ...).
  void say(const std::string& line);
  // Every event read so far.
  const std::vector<nlohmann::json>& events() const { return events_; }
  // Reads whatever arrives within `wait`.
  void drain(std::chrono::milliseconds wait);

 private:
  std::optional<nlohmann::json> next_line(std::chrono::steady_clock::time_point deadline);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;
  std::string buffer_;
  std::vector<nlohmann::json> events_;
  std::size_t scanned_ = 0;
  std::uint16_t port_ = 0;
  std::string fingerprint_;
};

// Writes `text` to a fresh file under the test's temporary directory.
std::string write_temp_file(const std::string& name, const std::string& text);

}  // namespace lumivar::test
