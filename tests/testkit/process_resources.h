#pragma once
// Open descriptors and threads of this process, for tests that run many
// sessions and check that none of them left anything behind.
#include <dirent.h>

#include <chrono>
#include <cstddef>
#include <thread>

namespace lumivar::testkit {

struct ProcessResources {
  std::size_t fds = 0;
  std::size_t threads = 0;
};

inline std::size_t count_dir_entries(const char* dir) {
  std::size_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

inline ProcessResources process_resources() {
  return {count_dir_entries("/proc/self/fd"), count_dir_entries("/proc/self/task")};
}

// Threads that end a little after their owner (the data plane's hole-punch
// threads) are waited for: returns as soon as both counts are back at or
// below `baseline`, or what it last saw when `within` has passed.
inline ProcessResources wait_for_resources_back(ProcessResources baseline, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    const ProcessResources now = process_resources();
    if ((now.fds <= baseline.fds && now.threads <= baseline.threads) || std::chrono::steady_clock::now() >= deadline) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace lumivar::testkit
