#pragma once
// The process-wide logging facility: an event has a level, a target (a fixed
// string that reads like a module path), a fixed message and named fields, and
// becomes one text line on standard output.
//
//   constexpr std::string_view kLog = "lumivar_core::transport::qos";
//   log::info(kLog, "data socket buffers", log::field("granted_kb", kb));
//
// Fields are formatted only when the event passes the filter.

#include <concepts>
#include <cstdint>
#include <format>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumivar::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);  // "TRACE" .. "ERROR"

// A parsed filter: bare levels and target=level directives.
class Filter {
 public:
  // nullopt when the text does not parse as a comma-separated directive list.
  static std::optional<Filter> parse(std::string_view text);
  // Every target at info and above.
  static Filter info_default();

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;           // empty for a bare level
    std::optional<Level> level;   // nullopt means off
  };
  std::vector<Directive> directives_;
};

// Installs the filter from LUMIVAR_LOG (falling back to info when unset,
// invalid or unparsable) and colour unless NO_COLOR is non-empty. Calling it
// again does nothing; logging before it uses the same environment.
void init();
// Replaces the filter and colour choice (tests and tools).
void configure(Filter filter, bool color);

bool enabled(Level level, std::string_view target);

struct OwnedField {
  std::string_view name;
  std::string value;
};

// One event as the capture hook sees it.
struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
  std::span<const OwnedField> fields;
};

// Writes one event (already filtered). Library messages routed into the
// facility (GLib, FFmpeg, SDL, PipeWire, ngtcp2) come in here with no fields.
void emit(Level level, std::string_view target, std::string_view message, std::span<const OwnedField> fields = {});

// Test hook: called with every event that passes the filter, besides the
// output line. Pass an empty function to remove it.
void set_capture(std::function<void(const Event&)> hook);

template <typename T>
struct Field {
  std::string_view name;
  const T& value;
};

template <typename T>
Field<T> field(std::string_view name, const T& value) {
  return {name, value};
}

namespace detail {
template <typename T>
std::string field_text(const T& value) {
  if constexpr (std::same_as<T, bool>) {
    return value ? "true" : "false";
  } else {
    return std::format("{}", value);
  }
}

template <typename... T>
void log_event(Level level, std::string_view target, std::string_view message, const Field<T>&... fields) {
  if (!enabled(level, target)) return;
  const OwnedField owned[sizeof...(T) + 1] = {OwnedField{fields.name, field_text(fields.value)}..., OwnedField{}};
  emit(level, target, message, std::span<const OwnedField>(owned, sizeof...(T)));
}
}  // namespace detail

template <typename... T>
void trace(std::string_view target, std::string_view message, const Field<T>&... fields) {
  detail::log_event(Level::Trace, target, message, fields...);
}
template <typename... T>
void debug(std::string_view target, std::string_view message, const Field<T>&... fields) {
  detail::log_event(Level::Debug, target, message, fields...);
}
template <typename... T>
void info(std::string_view target, std::string_view message, const Field<T>&... fields) {
  detail::log_event(Level::Info, target, message, fields...);
}
template <typename... T>
void warn(std::string_view target, std::string_view message, const Field<T>&... fields) {
  detail::log_event(Level::Warn, target, message, fields...);
}
template <typename... T>
void error(std::string_view target, std::string_view message, const Field<T>&... fields) {
  detail::log_event(Level::Error, target, message, fields...);
}

// A broken internal invariant: logs at ERROR and aborts the process.
[[noreturn]] void fatal(std::string_view target, std::string_view message);

}  // namespace lumivar::log
