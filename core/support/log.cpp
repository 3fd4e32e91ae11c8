/*
 * Filters, formats and writes log events. The level functions ask enabled() first, and only a
 * passing event has its fields turned into text and handed to emit, which writes one line and then
 * calls the capture hook. One State object is shared by the process: the active filter is an
 * atomic pointer read without a lock, while output and the hook share a mutex. The filter comes
 * from the environment on first use unless configure has already installed one.
 */
#include "core/support/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace lumivar::log {
namespace {

// The outer optional says whether the word is a level at all; an empty inner one means "off".
std::optional<std::optional<Level>> parse_level(std::string_view word) {
  std::string lower;
  for (char c : word) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "trace") return std::optional<Level>(Level::Trace);
  if (lower == "debug") return std::optional<Level>(Level::Debug);
  if (lower == "info") return std::optional<Level>(Level::Info);
  if (lower == "warn") return std::optional<Level>(Level::Warn);
  if (lower == "error") return std::optional<Level>(Level::Error);
  if (lower == "off") return std::optional<Level>();
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A target matches a directive's target when it is that target or lies below it.
bool target_matches(std::string_view target, std::string_view directive) {
  if (!target.starts_with(directive)) return false;
  // Requiring "::" after the prefix keeps directive "net" from matching "network", while
  // "net::udp" matches.
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

struct State {
  // Null until the first install, which is how current_filter knows to run init().
  std::atomic<const Filter*> filter{nullptr};
  std::atomic<bool> color{true};
  std::once_flag once;
  std::mutex out_mutex;
  std::function<void(const Event&)> capture;
  // Every filter ever installed stays alive: another thread may still read one.
  std::mutex filters_mutex;
  std::vector<std::unique_ptr<Filter>> filters;
};

// A function-local static is built on first use, so logging from another file's static initialiser
// works.
State& state() {
  static State s;
  return s;
}

void install(Filter filter, bool color) {
  auto owned = std::make_unique<Filter>(std::move(filter));
  const Filter* raw = owned.get();
  {
    std::lock_guard lock(state().filters_mutex);
    // The filter is stored before its pointer is published and is not removed later, so references
    // from current_filter stay valid.
    state().filters.push_back(std::move(owned));
  }
  state().color.store(color, std::memory_order_relaxed);
  // The release store pairs with the acquire load in current_filter: a thread that sees this
  // pointer also sees the complete filter and the colour stored above.
  state().filter.store(raw, std::memory_order_release);
}

void install_from_environment() {
  const char* text = std::getenv("LUMIVAR_LOG");
  std::optional<Filter> filter;
  if (text != nullptr) filter = Filter::parse(text);
  const char* no_color = std::getenv("NO_COLOR");
  // An empty NO_COLOR counts as unset.
  install(filter ? *filter : Filter::info_default(), no_color == nullptr || *no_color == '\0');
}

const Filter& current_filter() {
  const Filter* f = state().filter.load(std::memory_order_acquire);
  if (f == nullptr) {
    init();
    f = state().filter.load(std::memory_order_acquire);
  }
  return *f;
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
  }
  return "";
}

// Loops because write() may accept only part of the line or be interrupted by a signal.
void write_all(const std::string& line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // standard output is gone; logging must not take the process down
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "?";
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  while (true) {
    const auto comma = text.find(',');
    // Without a comma, find gives npos and substr takes the whole rest, so the last piece needs no
    // special case.
    const std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        // Level words win over targets: "info" alone sets the general level, and a target of that
        // name needs the "info=level" form.
        if (auto level = parse_level(piece)) {
          filter.directives_.push_back({"", *level});
        } else if (valid_target(piece)) {
          // A bare target enables everything below it.
          filter.directives_.push_back({std::string(piece), Level::Trace});
        } else {
          return std::nullopt;
        }
      } else {
        const std::string_view target = trim(piece.substr(0, eq));
        const auto level = parse_level(trim(piece.substr(eq + 1)));
        // An empty target fails valid_target, so "=info" rejects the whole text; "off" passes
        // because its outer optional is set.
        if (!level || !valid_target(target)) return std::nullopt;
        filter.directives_.push_back({std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // An empty list keeps the default of info.
  if (filter.directives_.empty()) return info_default();
  return filter;
}

Filter Filter::info_default() {
  Filter f;
  f.directives_.push_back({"", Level::Info});
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  // The most specific matching directive decides; later ones win ties.
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    const bool matches = d.target.empty() || target_matches(target, d.target);
    // Length measures how specific a match is. With "warn,net=debug,net::udp=off", target
    // "net::udp::rx" is off, "net::tcp" logs from debug and "disk" from warn.
    if (matches && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
  }
  // With no bare level in the list, unmatched targets are silent: "net=debug" alone turns off
  // everything outside net.
  if (best == nullptr || !best->level) return false;
  // Relies on Level being declared from Trace up to Error.
  return level >= *best->level;
}

void init() { std::call_once(state().once, install_from_environment); }

void configure(Filter filter, bool color) {
  // Uses up the once flag so a later init() cannot replace this filter with the environment's.
  std::call_once(state().once, [] {});
  install(std::move(filter), color);
}

bool enabled(Level level, std::string_view target) { return current_filter().enabled(level, target); }

// Does not consult the filter; callers that want filtering check enabled() first.
void emit(Level level, std::string_view target, std::string_view message, std::span<const OwnedField> fields) {
  using namespace std::chrono;
  // Microsecond precision makes %S print six decimals.
  const auto now = time_point_cast<microseconds>(system_clock::now());
  const bool color = state().color.load(std::memory_order_relaxed);
  std::string line;
  line.reserve(128);
  const std::string stamp = std::format("{:%Y-%m-%dT%H:%M:%S}Z", now);
  const std::string_view name = level_name(level);
  // Pads four-letter names to five columns so targets line up.
  const std::string_view pad = name.size() < 5 ? " " : "";
  if (color) {
    std::format_to(std::back_inserter(line), "\x1b[2m{}\x1b[0m {}{}{}\x1b[0m \x1b[2m{}:\x1b[0m {}", stamp, pad,
                   level_color(level), name, target, message);
    for (const auto& f : fields) std::format_to(std::back_inserter(line), " \x1b[3m{}\x1b[0m={}", f.name, f.value);
  } else {
    std::format_to(std::back_inserter(line), "{} {}{} {}: {}", stamp, pad, name, target, message);
    for (const auto& f : fields) std::format_to(std::back_inserter(line), " {}={}", f.name, f.value);
  }
  line.push_back('\n');
  // Held through the write and the hook, so lines do not interleave. The mutex is not recursive: a
  // hook must not log or call set_capture.
  std::lock_guard lock(state().out_mutex);
  write_all(line);
  if (state().capture) state().capture(Event{level, target, message, fields});
}

void set_capture(std::function<void(const Event&)> hook) {
  // Waits for a running hook to finish, so the old one is no longer being called once this
  // returns.
  std::lock_guard lock(state().out_mutex);
  state().capture = std::move(hook);
}

void fatal(std::string_view target, std::string_view message) {
  // Goes straight to emit, so no filter can hide it, and write() leaves nothing in a stdio buffer
  // for abort to lose.
  emit(Level::Error, target, message);
  std::abort();
}

}  // namespace lumivar::log
