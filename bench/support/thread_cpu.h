#pragma once
// CPU time of this process's threads, read from the kernel's per-thread
// scheduler statistics (nanoseconds on a CPU), so that a benchmark can charge
// a receiver exactly the threads that do its work.

#include <initializer_list>
#include <map>
#include <string>
#include <sys/types.h>

namespace lumivar::bench {

struct ThreadCpu {
  std::string name;
  double seconds = 0;
  long minor_faults = 0;
};

// Every thread of the process now, by thread id.
std::map<pid_t, ThreadCpu> thread_cpu();

// CPU seconds the threads whose names start with one of `prefixes` spent
// between the two readings (threads that ended in between are missed).
double cpu_between(const std::map<pid_t, ThreadCpu>& before, const std::map<pid_t, ThreadCpu>& after,
                   std::initializer_list<const char*> prefixes);

// Minor page faults the same threads took between the two readings.
long faults_between(const std::map<pid_t, ThreadCpu>& before, const std::map<pid_t, ThreadCpu>& after,
                    std::initializer_list<const char*> prefixes);

// The calling thread's CPU seconds so far.
double this_thread_cpu();

// Minor page faults of the whole process so far.
long process_minor_faults();

}  // namespace lumivar::bench
