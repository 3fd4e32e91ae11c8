#pragma once
// The playback stream's user data and the body of its process callback,
// apart from the dequeue and queue-back around it so that the fill rules
// can be driven with hand-made buffers. Private to this folder.

#include <spa/buffer/buffer.h>

#include <cstddef>
#include <cstdint>

#include "client/audio/jitter_buffer.h"
#include "client/audio/playback.h"

struct pw_stream;

namespace lumivar::client::audio {

struct PlaybackState {
  PlaybackState(core::Receiver<PcmChunk> rx, std::size_t channels) : pcm_rx(std::move(rx)), jitter(channels) {}
  core::Receiver<PcmChunk> pcm_rx;
  JitterBuffer jitter;
  pw_stream* stream = nullptr;
};

// Takes every waiting chunk into the jitter buffer, then fills the
// buffer's first data plane from it and sets its chunk: as many frames as
// PipeWire requested for this cycle (`requested_frames`, 0 when it made no
// request), never more than the plane holds. A buffer without data planes
// is left as it is. Throws BrokenInvariant for a data plane without a
// chunk.
void fill_playback_buffer(PlaybackState& state, spa_buffer* buffer, std::uint64_t requested_frames);

// The same behind the callback guard: an exception is logged at ERROR
// "panic in pipewire playback callback" and does not escape.
void fill_playback_buffer_guarded(PlaybackState& state, spa_buffer* buffer, std::uint64_t requested_frames) noexcept;

}  // namespace lumivar::client::audio
