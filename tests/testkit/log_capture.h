#pragma once
// The log events a test saw, with their fields, captured for its life.

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/support/log.h"

namespace lumivar::test {

class LogCapture {
 public:
  struct Entry {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string field(std::string_view name) const {
      for (const auto& [n, v] : fields)
        if (n == name) return v;
      return {};
    }
  };

  // `filter` as LUMIVAR_LOG reads (for the test's life; info afterwards).
  explicit LogCapture(std::string_view filter = "info") {
    log::configure(log::Filter::parse(filter).value_or(log::Filter::info_default()), false);
    log::set_capture([this](const log::Event& e) {
      Entry entry{e.level, std::string(e.target), std::string(e.message), {}};
      for (const auto& f : e.fields) entry.fields.emplace_back(std::string(f.name), f.value);
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(entry));
    });
  }
  ~LogCapture() {
    log::set_capture({});
    log::configure(log::Filter::info_default(), false);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Entry> find(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<Entry> out;
    for (const auto& e : events_)
      if (e.message == message) out.push_back(e);
    return out;
  }
  std::vector<Entry> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> events_;
};

}  // namespace lumivar::test
