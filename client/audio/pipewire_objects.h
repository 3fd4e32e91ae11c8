#pragma once
// Owners for the PipeWire objects a sound thread builds, released in the
// reverse of the order they are declared in: listener, stream, quit source,
// core, context, loop. Private to this folder.

#include <pipewire/pipewire.h>
#include <spa/param/audio/raw.h>
#include <spa/pod/pod.h>

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "client/app_error.h"
#include "client/audio/quit_channel.h"
#include "core/support/log.h"

namespace lumivar::client::audio::pw {

inline constexpr std::string_view kLog = "lumivar_client::audio";

struct MainLoopDeleter {
  void operator()(pw_main_loop* loop) const { pw_main_loop_destroy(loop); }
};
struct ContextDeleter {
  void operator()(pw_context* context) const { pw_context_destroy(context); }
};
struct CoreDeleter {
  void operator()(pw_core* core) const { pw_core_disconnect(core); }
};
struct StreamDeleter {
  void operator()(pw_stream* stream) const { pw_stream_destroy(stream); }
};
using MainLoop = std::unique_ptr<pw_main_loop, MainLoopDeleter>;
using Context = std::unique_ptr<pw_context, ContextDeleter>;
using Core = std::unique_ptr<pw_core, CoreDeleter>;
using Stream = std::unique_ptr<pw_stream, StreamDeleter>;

// The quit channel's receiving end, watched by the loop: every message
// waiting when the descriptor wakes the loop makes it quit.
class QuitSource {
 public:
  QuitSource(pw_main_loop* loop, QuitReceiver quit_rx);
  QuitSource(const QuitSource&) = delete;
  QuitSource& operator=(const QuitSource&) = delete;
  ~QuitSource();
  bool attached() const { return source_ != nullptr; }

 private:
  static void quit_on_message(void* data, int fd, std::uint32_t mask);
  pw_main_loop* main_loop_;
  QuitReceiver quit_rx_;
  spa_source* source_ = nullptr;
};

// A stream listener whose hook is removed when it goes.
class Listener {
 public:
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();
  void add(pw_stream* stream, const pw_stream_events* events, void* data);

 private:
  spa_hook hook_{};
  bool added_ = false;
};

// A format parameter built in place; `pod` points into `storage`.
struct FormatParam {
  std::array<std::uint8_t, 1024> storage{};
  const spa_pod* pod = nullptr;
};

// Builds the EnumFormat object of `info` into `out`; fails with
// `serialize_error` when it does not fit, `invalid_error` when the result
// is not a Format object.
AppResult<void> build_audio_format(FormatParam& out, const spa_audio_info_raw& info, std::string_view serialize_error,
                                   std::string_view invalid_error);

// "unconnected", "connecting", "paused", "streaming", or "error: <message>".
std::string stream_state_text(pw_stream_state state, const char* error);

// A broken invariant met inside a callback.
class BrokenInvariant : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Runs a PipeWire callback's body: nothing escapes into the C library; an
// exception is logged at ERROR as `message` and the next callback runs as
// usual.
template <typename Body>
void guard_callback(std::string_view message, Body&& body) noexcept {
  try {
    body();
  } catch (...) {
    log::error(kLog, message);
  }
}

}  // namespace lumivar::client::audio::pw
