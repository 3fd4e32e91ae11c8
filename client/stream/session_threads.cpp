#include "client/stream/session_threads.h"

#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/support/thread_name.h"

namespace lumivar::client::stream {

namespace {

struct Running {
  std::weak_ptr<std::atomic<bool>> stop_flag;
  std::thread thread;
  bool done = false;  // the body and its captures are gone
};

struct Registry {
  std::mutex mutex;
  std::condition_variable ended;
  std::list<Running> threads;
};

// Never destroyed: a thread still running past the bound may yet report its
// end here during static destruction.
Registry& registry() {
  static Registry* const r = new Registry;
  return *r;
}

// Joins the threads whose bodies are over (their join returns at once).
void reap_finished(Registry& r) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(r.mutex);
    for (auto it = r.threads.begin(); it != r.threads.end();) {
      if (it->done) {
        finished.push_back(std::move(it->thread));
        it = r.threads.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : finished) t.join();
}

}  // namespace

void spawn_session_thread(std::move_only_function<void()> body, const session::StopFlag& stop_flag) {
  Registry& r = registry();
  reap_finished(r);
  std::lock_guard lock(r.mutex);
  Running& entry = r.threads.emplace_back(Running{.stop_flag = stop_flag, .thread = {}, .done = false});
  try {
    entry.thread = std::thread([&r, &entry, body = std::move(body)]() mutable {
      core::name_this_thread("lumivar-session");
      body();
      body = nullptr;  // what the session held goes before it counts as ended
      std::lock_guard done_lock(r.mutex);
      entry.done = true;
      r.ended.notify_all();
    });
  } catch (...) {
    r.threads.pop_back();
    throw;
  }
}

bool stop_session_threads(std::chrono::milliseconds bound) {
  Registry& r = registry();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool all_ended = false;
  {
    std::unique_lock lock(r.mutex);
    for (Running& t : r.threads) {
      if (auto flag = t.stop_flag.lock()) flag->store(true);
    }
    all_ended = r.ended.wait_until(lock, deadline, [&] {
      for (const Running& t : r.threads) {
        if (!t.done) return false;
      }
      return true;
    });
  }
  reap_finished(r);
  return all_ended;
}

}  // namespace lumivar::client::stream
