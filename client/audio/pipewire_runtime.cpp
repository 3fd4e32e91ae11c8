/*
 * Initialises PipeWire and sends its log lines to the application's log. init_pipewire_once
 * installs a table of C callbacks; the variadic ones forward to their va_list forms, which meet in
 * emit_library_line. There a line is checked against the filter, formatted, prefixed with its
 * topic and emitted. The callbacks share no mutable state of their own.
 */
#include "client/audio/pipewire_runtime.h"

#include <pipewire/pipewire.h>
#include <spa/support/log.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/support/log.h"

namespace lumivar::client::audio {
namespace {

// Levels without a case of their own, trace among them, map to Trace.
log::Level to_level(spa_log_level level) {
  switch (level) {
    case SPA_LOG_LEVEL_ERROR: return log::Level::Error;
    case SPA_LOG_LEVEL_WARN: return log::Level::Warn;
    case SPA_LOG_LEVEL_INFO: return log::Level::Info;
    case SPA_LOG_LEVEL_DEBUG: return log::Level::Debug;
    default: return log::Level::Trace;
  }
}

// The most verbose level the filter lets through for PipeWire's target, so
// that the library does not format what would be dropped.
spa_log_level library_level() {
  // Ordered from most to least verbose, because the first enabled level wins. With a filter at
  // Warn, the first three entries fail and SPA_LOG_LEVEL_WARN is returned.
  constexpr std::array<std::pair<log::Level, spa_log_level>, 5> ladder{{
      {log::Level::Trace, SPA_LOG_LEVEL_TRACE},
      {log::Level::Debug, SPA_LOG_LEVEL_DEBUG},
      {log::Level::Info, SPA_LOG_LEVEL_INFO},
      {log::Level::Warn, SPA_LOG_LEVEL_WARN},
      {log::Level::Error, SPA_LOG_LEVEL_ERROR},
  }};
  for (const auto& [ours, theirs] : ladder) {
    if (log::enabled(ours, kPipeWireLogTarget)) return theirs;
  }
  return SPA_LOG_LEVEL_NONE;
}

void emit_library_line(spa_log_level level, const spa_log_topic* topic, const char* fmt, va_list args) {
  const log::Level ours = to_level(level);
  if (!log::enabled(ours, kPipeWireLogTarget)) return;
  std::array<char, 1024> text{};
  va_list copy;
  // Formatting uses up a va_list, so the first pass works on a copy and args stays fresh for a
  // possible second pass.
  va_copy(copy, args);
  const int length = std::vsnprintf(text.data(), text.size(), fmt, copy);
  va_end(copy);
  // A negative length is a formatting error; the line is dropped.
  if (length < 0) return;
  std::string line;
  if (topic != nullptr && topic->topic != nullptr) {
    line = topic->topic;
    line += ": ";
  }
  // The length excludes the terminating null: 1,023 characters still fit the 1,024-byte buffer,
  // while 1,024 take the second pass.
  if (static_cast<std::size_t>(length) < text.size()) {
    line.append(text.data(), static_cast<std::size_t>(length));
  } else {
    // Longer than the stack buffer: format again into the right size.
    std::string long_text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(long_text.data(), long_text.size(), fmt, args);
    // Cuts off the extra character that held the terminating null.
    long_text.resize(static_cast<std::size_t>(length));
    line += long_text;
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  log::emit(ours, kPipeWireLogTarget, line);
}

void log_logtv(void*, spa_log_level level, const spa_log_topic* topic, const char*, int, const char*, const char* fmt,
               va_list args) {
  emit_library_line(level, topic, fmt, args);
}

void log_logt(void* object, spa_log_level level, const spa_log_topic* topic, const char* file, int line,
              const char* func, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  log_logtv(object, level, topic, file, line, func, fmt, args);
  va_end(args);
}

// This form carries no topic, so the line gets no prefix.
void log_logv(void*, spa_log_level level, const char*, int, const char*, const char* fmt, va_list args) {
  emit_library_line(level, nullptr, fmt, args);
}

void log_log(void* object, spa_log_level level, const char* file, int line, const char* func, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  log_logv(object, level, file, line, func, fmt, args);
  va_end(args);
}

void log_topic_init(void*, spa_log_topic*) {}

const spa_log_methods kMethods = {
    .version = SPA_VERSION_LOG_METHODS,
    .log = log_log,
    .logv = log_logv,
    .logt = log_logt,
    .logtv = log_logtv,
    .topic_init = log_topic_init,
};

spa_log make_routed_log() {
  spa_log routed{};
  routed.iface.type = SPA_TYPE_INTERFACE_Log;
  routed.iface.version = SPA_VERSION_LOG;
  routed.iface.cb.funcs = &kMethods;
  // The callbacks never use their object pointer, so none is supplied.
  routed.iface.cb.data = nullptr;
  // Silent until init_pipewire_once sets the level.
  routed.level = SPA_LOG_LEVEL_NONE;
  return routed;
}

}  // namespace

void init_pipewire_once() {
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished, so they return with PipeWire ready.
  // The filter is consulted once; later changes to it do not alter the library's level.
  std::call_once(once, [] {
    pw_init(nullptr, nullptr);
    // Lives for the process: PipeWire keeps the pointer.
    static spa_log routed = make_routed_log();
    pw_log_set(&routed);
    // Must follow pw_log_set, because the level is applied to the logger installed at that moment.
    pw_log_set_level(library_level());
  });
}

}  // namespace lumivar::client::audio
