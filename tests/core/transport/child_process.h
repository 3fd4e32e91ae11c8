#pragma once
// Runs a test body in a forked child, for state that is decided once per
// process (the segmentation-offload setting) or that a test must not leave
// behind (a seccomp filter). The body returns "" on success or what went
// wrong; a crash or exit in the child reads as a failure.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace lumivar::core::transport::testing {

template <typename F>
std::string run_in_child(F body) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(p[0]);
    const std::string result = body();
    const char* data = result.data();
    std::size_t left = result.size();
    while (left > 0) {
      const ssize_t n = ::write(p[1], data, left);
      if (n <= 0) break;
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    ::close(p[1]);
    std::_Exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[1024];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child ended abnormally: " + out;
  return out;
}

}  // namespace lumivar::core::transport::testing
