#pragma once
// The playback jitter buffer: decoded samples go in as they arrive, and each
// PipeWire buffer is filled from it. Output is held back (silence) until
// enough sound is queued to ride out uneven arrival (the target: three
// units of sound, within 15..200 ms), and whenever the queue runs dry it
// waits for that much again; sound queued beyond the target and one more
// unit is old and is dropped from the front, so latency stays bounded under
// a flood.
//
// A unit is the larger of the buffer being filled and the chunk sound last
// arrived in. Sound arrives in whole decoded packets (20 ms as hosts
// usually send it) while PipeWire asks for a few milliseconds at a time; a
// bound smaller than one packet would cut into every packet as it lands.
//
// Pure: no PipeWire, no clock, no locks. The playback callback owns one.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

namespace lumivar::client::audio {

inline constexpr std::size_t kSampleRate = 48'000;
// 15 ms and 200 ms of sound, in frames: the bounds of the priming target.
inline constexpr std::size_t kMinTargetFrames = 720;
inline constexpr std::size_t kMaxTargetFrames = 9'600;
// The target is this many buffers' worth of sound.
inline constexpr std::size_t kTargetBuffers = 3;

class JitterBuffer {
 public:
  // `channels` interleaved samples per frame.
  explicit JitterBuffer(std::size_t channels);

  // Appends one arrived chunk of interleaved samples at the back.
  void append(std::span<const float> samples);

  // Fills one buffer of `out.size()` interleaved samples (a whole number of
  // frames; empty for a buffer without memory) and updates the queue. Every
  // slot of `out` is written.
  void render(std::span<float> out);

  // What a render of `n` samples aims for now, and the most it keeps.
  std::size_t target_for(std::size_t n) const;
  std::size_t keep_for(std::size_t n) const;

  std::size_t channels() const { return channels_; }
  std::size_t queued() const { return queue_.size(); }
  bool primed() const { return primed_; }

 private:
  std::size_t unit_for(std::size_t n) const;

  std::size_t channels_;
  std::deque<float> queue_;
  std::size_t last_chunk_ = 0;
  bool primed_ = false;
};

}  // namespace lumivar::client::audio
