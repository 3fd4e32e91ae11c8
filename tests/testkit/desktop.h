#pragma once
// A private desktop for window tests: an Xvfb display and a session bus of
// the test's own, and on request a window manager (openbox, for focus) and
// the accessibility bus (at-spi2's bus launcher, for screen-reader views).
// Or, instead of Xvfb, a Wayland desktop: mutter headless on one virtual
// 1280x800 monitor, with a PipeWire daemon for its screen casts (which its
// remote-desktop input needs for absolute pointer positions).
// Everything is started here and stopped by the pids saved at start, in
// reverse order, when the Desktop goes.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/testkit/child_process.h"

namespace lumivar::testkit {

class Desktop {
 public:
  enum class Server { Xvfb, MutterWayland };
  struct Options {
    bool window_manager = false;  // Xvfb only: mutter is its own
    bool accessibility = false;
    Server server = Server::Xvfb;
  };
  explicit Desktop(Options options);
  Desktop() : Desktop(Options{}) {}
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;
  ~Desktop();

  // Empty when everything started; otherwise what failed.
  const std::string& error() const { return error_; }
  bool up() const { return error_.empty(); }

  const std::string& display() const { return display_; }  // ":N", or the Wayland display's name
  const std::string& session_bus() const { return bus_; }
  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }

  // What a GTK process needs to run on this desktop: the display (X11 or
  // Wayland backend), the session bus, a private runtime directory, in-memory
  // GSettings, and the accessibility bridge only when it was asked for.
  EnvChanges environment() const;
  // The same variables set in this process (before GTK starts here).
  void enter() const;

 private:
  bool start_display();
  bool start_bus();
  bool start_mutter();
  bool start_accessibility();

  Options options_;
  std::string error_;
  std::filesystem::path runtime_dir_;
  std::string display_;
  std::string bus_;
  std::unique_ptr<Background> xvfb_, dbus_, wm_, a11y_, pipewire_, mutter_;
};

}  // namespace lumivar::testkit
