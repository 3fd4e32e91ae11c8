/*
 * Routes GLib's structured log records into the process's own log. Once installed, the writer
 * picks the domain and message out of a record's fields, maps the flags to a level and emits the
 * text if the filter lets that level and domain through.
 */
#include "client/gtk/glib_log.h"

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include <glib.h>

#include "core/support/log.h"

namespace lumivar::client::gtk {

namespace {

constexpr std::string_view kNoDomain = "glib";

log::Level level_of(GLogLevelFlags flags) {
  // The flags can hold other bits beside the level, such as G_LOG_FLAG_FATAL, so bits are masked
  // rather than compared: a fatal warning still gives Warn.
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return log::Level::Error;
  if ((flags & G_LOG_LEVEL_WARNING) != 0) return log::Level::Warn;
  if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return log::Level::Info;
  return log::Level::Debug;
}

// A field's text: string fields end at their length, or at NUL when it is -1.
std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const char* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text) : std::string_view(text, static_cast<std::size_t>(field.length));
}

GLogWriterOutput write(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
  std::string_view domain = kNoDomain;
  std::string_view message;
  for (gsize i = 0; i < n_fields; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) {
      if (const auto d = field_text(fields[i]); !d.empty()) domain = d;
    } else if (std::strcmp(fields[i].key, "MESSAGE") == 0) {
      message = field_text(fields[i]);
    }
  }
  const log::Level level = level_of(flags);
  if (log::enabled(level, domain)) log::emit(level, domain, message);
  // Also returned for a message the filter dropped, since dropping it is not a failed write.
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void route_glib_log() {
  static std::once_flag once;
  // GLib allows a writer function to be set only once per program, hence the once_flag.
  std::call_once(once, [] { g_log_set_writer_func(&write, nullptr, nullptr); });
}

}  // namespace lumivar::client::gtk
