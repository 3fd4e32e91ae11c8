/*
 * Ties PipeWire's C registrations to object lifetimes and builds the stream's format parameter.
 * QuitSource turns a readable quit channel into a main loop quit, and Listener unhooks its stream
 * events on destruction.
 */
#include "client/audio/pipewire_objects.h"

#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

namespace lumivar::client::audio::pw {

// The loop keeps this object's address, so it must not move. Passing false leaves closing the
// descriptor to quit_rx_.
QuitSource::QuitSource(pw_main_loop* loop, QuitReceiver quit_rx) : main_loop_(loop), quit_rx_(std::move(quit_rx)) {
  source_ = pw_loop_add_io(pw_main_loop_get_loop(main_loop_), quit_rx_.fd(), SPA_IO_IN, false, &QuitSource::quit_on_message,
                           this);
}

QuitSource::~QuitSource() {
  // Runs before quit_rx_ is destroyed, so the loop stops watching the descriptor first.
  if (source_ != nullptr) pw_loop_destroy_source(pw_main_loop_get_loop(main_loop_), source_);
}

void QuitSource::quit_on_message(void* data, int, std::uint32_t) {
  auto* self = static_cast<QuitSource*>(data);
  // Stays 1 when take_all throws, so the loop still quits.
  std::size_t messages = 1;
  try {
    messages = self->quit_rx_.take_all();
  } catch (...) {
    // A channel that cannot be read could never stop the loop later.
  }
  for (; messages > 0; --messages) pw_main_loop_quit(self->main_loop_);
}

Listener::~Listener() {
  // Removing a hook that was never linked would follow null list pointers.
  if (added_) spa_hook_remove(&hook_);
}

void Listener::add(pw_stream* stream, const pw_stream_events* events, void* data) {
  pw_stream_add_listener(stream, &hook_, events, data);
  added_ = true;
}

AppResult<void> build_audio_format(FormatParam& out, const spa_audio_info_raw& info, std::string_view serialize_error,
                                   std::string_view invalid_error) {
  spa_pod_builder builder{};
  spa_pod_builder_init(&builder, out.storage.data(), static_cast<std::uint32_t>(out.storage.size()));
  const spa_pod* pod = spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info);
  if (pod == nullptr) return std::unexpected(AppError(std::string(serialize_error)));
  if (!spa_pod_is_object_type(pod, SPA_TYPE_OBJECT_Format)) return std::unexpected(AppError(std::string(invalid_error)));
  // Points into out.storage, so a copied or moved FormatParam would still refer to the old
  // storage.
  out.pod = pod;
  return {};
}

std::string stream_state_text(pw_stream_state state, const char* error) {
  std::string text = pw_stream_state_as_string(state);
  if (state == PW_STREAM_STATE_ERROR && error != nullptr) {
    text += ": ";
    text += error;
  }
  return text;
}

}  // namespace lumivar::client::audio::pw
