#pragma once
// A named network namespace of the test's own (`ip netns add`), removed with
// the object together with its mount under /run/netns. Threads of the test
// enter it one by one; the rest of the process stays where it was.

#include <chrono>
#include <string>
#include <vector>

namespace lumivar::testkit {

class NetworkNamespace {
 public:
  // A name no other test process uses at the same time, built from `tag`.
  static std::string unique_name(const std::string& tag);

  // Creates the namespace with loopback up; throws std::runtime_error on failure.
  explicit NetworkNamespace(std::string name);
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;
  ~NetworkNamespace();

  const std::string& name() const { return name_; }

  // Moves the calling thread (only it) into the namespace. False when that fails,
  // in which case the thread must not touch the network.
  [[nodiscard]] bool enter_this_thread() const;

  // Runs `ip -n NAME args...` to completion; throws when it fails.
  void ip(const std::vector<std::string>& args) const;

 private:
  std::string name_;
};

// Runs `argv` to completion; throws std::runtime_error with its output when it fails.
void run_checked(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace lumivar::testkit
