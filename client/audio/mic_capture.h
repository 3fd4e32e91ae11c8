#pragma once
// The capture stream's user data and the body of its process callback,
// apart from the dequeue and queue-back around it, so that the framing can
// be driven with hand-made buffers. Private to this folder.

#include <spa/buffer/buffer.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "client/audio/voice_encoder.h"

struct pw_stream;

namespace lumivar::client::audio {

// Where each packet goes: the session's send_mic (its result is not used).
using MicSink = std::function<void(std::uint32_t seq, std::uint64_t timestamp_ns, std::vector<std::uint8_t> opus)>;

struct MicState {
  MicState(VoiceEncoder e, MicSink s) : encoder(std::move(e)), sink(std::move(s)) {}
  std::deque<float> samples;  // interleaved stereo, captured and not yet encoded
  VoiceEncoder encoder;
  std::vector<std::uint8_t> packet = std::vector<std::uint8_t>(kMicPacketBytes);
  std::size_t channels = kMicChannels;
  MicSink sink;
  std::uint32_t seq = 0;
  pw_stream* stream = nullptr;
};

// Appends the whole samples of `bytes` and sends one packet for every
// complete 20 ms frame queued.
void take_mic_samples(MicState& state, std::span<const std::uint8_t> bytes);

// The callback body: reads the buffer's first data plane (from the start of
// its memory, the smaller of its maximum and chunk size) into the state. A
// buffer without data planes is left as it is. Throws BrokenInvariant for a
// data plane without a chunk.
void read_mic_buffer(MicState& state, spa_buffer* buffer);

// The same behind the callback guard: an exception is logged at ERROR
// "panic in pipewire mic callback" and does not escape.
void read_mic_buffer_guarded(MicState& state, spa_buffer* buffer) noexcept;

// Nanoseconds since 1970-01-01; 0 when the clock reads earlier.
std::uint64_t wall_clock_ns();

}  // namespace lumivar::client::audio
