/*
 * Sends messages through GLib's logging calls and checks which reach the program's log, at what
 * level and under which target. The capture and filter are set before the first message and reset
 * before the comparison.
 */
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "client/gtk/glib_log.h"
#include "core/support/log.h"

namespace lumivar::client::gtk {
namespace {

struct Seen {
  log::Level level;
  std::string target, message;
  friend bool operator==(const Seen&, const Seen&) = default;
};

TEST(GlibLog, MessagesGoToTheLogUnderTheirDomain) {
  std::vector<Seen> seen;
  log::set_capture([&](const log::Event& e) { seen.push_back({e.level, std::string(e.target), std::string(e.message)}); });
  // Quiet gets a stricter limit than the rest, so its warning is dropped while Gtk's passes.
  log::configure(*log::Filter::parse("info,Quiet=error"), false);
  route_glib_log();
  route_glib_log();  // a second call changes nothing (GLib allows one writer)

  g_log("Gtk", G_LOG_LEVEL_WARNING, "cannot do %s", "that");
  g_log("Adwaita", G_LOG_LEVEL_CRITICAL, "assertion failed");
  g_log("GLib-GIO", G_LOG_LEVEL_MESSAGE, "note");
  g_log("Gdk", G_LOG_LEVEL_INFO, "info line");
  g_log("Gdk", G_LOG_LEVEL_DEBUG, "below the filter");
  g_log("Quiet", G_LOG_LEVEL_WARNING, "filtered by its own directive");
  // Without a domain the target falls back to "glib".
  g_log(nullptr, G_LOG_LEVEL_WARNING, "no domain");
  g_log_structured("Structured", G_LOG_LEVEL_WARNING, "MESSAGE", "from %s", "fields");

  // The capture refers to the local vector, so it must be cleared before the test returns.
  log::set_capture({});
  log::configure(log::Filter::info_default(), false);
  // Eight messages leave six entries. Critical becomes Error, and both message and info become
  // Info.
  EXPECT_EQ(seen, (std::vector<Seen>{
                      {log::Level::Warn, "Gtk", "cannot do that"},
                      {log::Level::Error, "Adwaita", "assertion failed"},
                      {log::Level::Info, "GLib-GIO", "note"},
                      {log::Level::Info, "Gdk", "info line"},
                      {log::Level::Warn, "glib", "no domain"},
                      {log::Level::Warn, "Structured", "from fields"},
                  }));
}

}  // namespace
}  // namespace lumivar::client::gtk
