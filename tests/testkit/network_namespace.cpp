/*
 * Creates and deletes named network namespaces with the ip tool, which keeps each one as a mounted
 * file under /run/netns. A thread enters by opening that file and calling setns, and the
 * destructor clears away the same file.
 */
#include "tests/testkit/network_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "tests/testkit/child_process.h"

namespace lumivar::testkit {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIp = "/usr/sbin/ip";

std::string netns_path(const std::string& name) { return "/run/netns/" + name; }

// True while `path` is still a mount point of this process's mount namespace.
bool mounted(const std::string& path) {
  std::ifstream info("/proc/self/mountinfo");
  std::string line;
  // The spaces make the whole field match, so a name ending in -1 is not found in the line of one
  // ending in -10.
  const std::string needle = " " + path + " ";
  while (std::getline(info, line)) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

void run_checked(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  const Finished done = run(argv, {}, limit);
  if (done.exit_status != 0) {
    std::string command;
    for (const auto& a : argv) command += (command.empty() ? "" : " ") + a;
    throw std::runtime_error(command + " failed (" + std::to_string(done.exit_status) + "): " + done.err + done.out);
  }
}

std::string NetworkNamespace::unique_name(const std::string& tag) {
  // The process id separates test processes and the counter separates calls within one, from any
  // thread: lumivar-host-4242-0, then lumivar-host-4242-1.
  static std::atomic<unsigned> counter{0};
  return "lumivar-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

NetworkNamespace::NetworkNamespace(std::string name) : name_(std::move(name)) {
  run_checked({kIp, "netns", "add", name_});
  // A constructor that throws gets no destructor call, so the namespace just added is deleted
  // here.
  try {
    ip({"link", "set", "lo", "up"});
  } catch (...) {
    run({kIp, "netns", "delete", name_}, {}, 20s);
    throw;
  }
}

NetworkNamespace::~NetworkNamespace() {
  run({kIp, "netns", "delete", name_}, {}, 20s);
  // `ip netns delete` unmounts and removes the file; when something still
  // held the mount busy it stays behind, so detach it lazily here.
  const std::string path = netns_path(name_);
  if (mounted(path)) ::umount2(path.c_str(), MNT_DETACH);
  ::unlink(path.c_str());
}

bool NetworkNamespace::enter_this_thread() const {
  const int fd = ::open(netns_path(name_).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // CLONE_NEWNET makes setns refuse a descriptor of another namespace kind. The thread stays
  // inside after the descriptor is closed.
  const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

void NetworkNamespace::ip(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {kIp, "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  run_checked(argv);
}

}  // namespace lumivar::testkit
