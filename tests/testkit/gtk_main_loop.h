#pragma once
// Driving the default main context from a test: iterate until a condition
// holds or a time limit passes (the limit is a timer source, so a blocking
// iteration always comes back).

#include <chrono>
#include <functional>

#include <glib.h>

namespace lumivar::testkit {

// True when `done` held before `limit` passed.
inline bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  bool expired = false;
  const guint timer = g_timeout_add(static_cast<guint>(limit.count()), [](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }, &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  return done();
}

// Runs every source that is ready now, without blocking.
inline void run_pending() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace lumivar::testkit
