/*
 * Reads the CPU time and minor page faults of the process's threads from /proc/self/task and
 * compares two such readings. A caller takes one map before the measured work and one after it;
 * the two difference functions pair entries by thread id, filter them by name prefix and add up
 * the growth. The remaining two counters come straight from the kernel and need no map.
 */
#include "bench/support/thread_cpu.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace lumivar::bench {
namespace {

std::string read_line(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return {};
  char buf[256] = {};
  const bool ok = std::fgets(buf, sizeof buf, f) != nullptr;
  std::fclose(f);
  if (!ok) return {};
  std::string s(buf);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The minflt field of a thread's stat line: the tenth, counted after the
// name in parentheses (which may hold spaces).
long minor_faults_of(const std::string& stat) {
  // Searching from the end finds the parenthesis that closes the name even when the name itself
  // contains one.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  const char* p = stat.c_str() + close + 1;
  // Fields from the state (the third) on; minflt is the tenth.
  for (int field = 3; field < 10 && *p != '\0'; ++field) {
    while (*p == ' ') ++p;
    while (*p != ' ' && *p != '\0') ++p;
  }
  // Fields 3 to 9 are now skipped: "7 (a b) S 1 7 7 0 -1 64 250" gives 250. A line that ends early
  // gives 0.
  return std::strtol(p, nullptr, 10);
}

bool wanted(const std::string& name, std::initializer_list<const char*> prefixes) {
  for (const char* p : prefixes) {
    if (name.rfind(p, 0) == 0) return true;
  }
  return false;
}

}  // namespace

std::map<pid_t, ThreadCpu> thread_cpu() {
  std::map<pid_t, ThreadCpu> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    const std::string stat = read_line(base + "/schedstat");
    // A thread may end after the directory listed it; its file then cannot be read and it is left
    // out.
    if (stat.empty()) continue;
    ThreadCpu t;
    t.name = read_line(base + "/comm");
    // Parsing stops at the first blank, so only the leading number, the nanoseconds on a CPU, is
    // used: 2500000000 becomes 2.5.
    t.seconds = std::strtod(stat.c_str(), nullptr) / 1e9;
    t.minor_faults = minor_faults_of(read_line(base + "/stat"));
    out[static_cast<pid_t>(std::atoi(e->d_name))] = t;
  }
  ::closedir(dir);
  return out;
}

double cpu_between(const std::map<pid_t, ThreadCpu>& before, const std::map<pid_t, ThreadCpu>& after,
                   std::initializer_list<const char*> prefixes) {
  double sum = 0;
  for (const auto& [tid, now] : after) {
    if (!wanted(now.name, prefixes)) continue;
    const auto then = before.find(tid);
    // The kernel reuses thread ids, so an earlier entry counts only if its name matches too.
    // Otherwise the thread is taken as new and its whole time is charged.
    sum += now.seconds - (then != before.end() && then->second.name == now.name ? then->second.seconds : 0.0);
  }
  return sum;
}

long faults_between(const std::map<pid_t, ThreadCpu>& before, const std::map<pid_t, ThreadCpu>& after,
                    std::initializer_list<const char*> prefixes) {
  long sum = 0;
  for (const auto& [tid, now] : after) {
    if (!wanted(now.name, prefixes)) continue;
    const auto then = before.find(tid);
    sum += now.minor_faults - (then != before.end() && then->second.name == now.name ? then->second.minor_faults : 0);
  }
  return sum;
}

double this_thread_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long process_minor_faults() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

}  // namespace lumivar::bench
