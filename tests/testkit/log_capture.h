#pragma once
// Log events captured while a test runs, in the order they were logged,
// with their level, target and fields. Installing one also sets the filter.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/support/log.h"

namespace lumivar::testkit {

struct LoggedEvent {
  log::Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The field's value; nullopt when the event has no such field.
  std::optional<std::string> field(std::string_view name) const {
    for (const auto& [n, v] : fields)
      if (n == name) return v;
    return std::nullopt;
  }
};

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "info") {
    log::configure(*log::Filter::parse(filter), false);
    log::set_capture([this](const log::Event& e) {
      LoggedEvent entry{e.level, std::string(e.target), std::string(e.message), {}};
      for (const auto& f : e.fields) entry.fields.emplace_back(std::string(f.name), f.value);
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(entry));
      if (on_event_) on_event_(events_.back());
    });
  }
  ~LogCapture() { log::set_capture({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LoggedEvent> find(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<LoggedEvent> out;
    for (const auto& e : events_)
      if (e.message == message) out.push_back(e);
    return out;
  }
  std::vector<LoggedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Called under the capture's lock with each event as it is logged.
  void on_event(std::function<void(const LoggedEvent&)> hook) {
    std::lock_guard lock(mutex_);
    on_event_ = std::move(hook);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedEvent> events_;
  std::function<void(const LoggedEvent&)> on_event_;
};

}  // namespace lumivar::testkit
