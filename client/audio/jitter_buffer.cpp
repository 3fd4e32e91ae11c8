/*
 * Queues interleaved samples and plays them from the front. append notes the size of the latest
 * chunk; render derives its limits from that and its own buffer size, trims, decides whether to
 * play, then copies. Sizes are in samples, not frames.
 */
#include "client/audio/jitter_buffer.h"

#include <algorithm>

namespace lumivar::client::audio {

JitterBuffer::JitterBuffer(std::size_t channels) : channels_(channels) {}

void JitterBuffer::append(std::span<const float> samples) {
  queue_.insert(queue_.end(), samples.begin(), samples.end());
  last_chunk_ = samples.size();
}

std::size_t JitterBuffer::unit_for(std::size_t n) const { return std::max(n, last_chunk_); }

std::size_t JitterBuffer::target_for(std::size_t n) const {
  return std::clamp(kTargetBuffers * unit_for(n), kMinTargetFrames * channels_, kMaxTargetFrames * channels_);
}

// Stereo, last chunk 1,920, n = 512: the unit is 1,920, the target 5,760 and the limit 7,680.
std::size_t JitterBuffer::keep_for(std::size_t n) const { return std::max(target_for(n), n) + unit_for(n); }

void JitterBuffer::render(std::span<float> out) {
  const std::size_t n = out.size();
  const std::size_t target = target_for(n);

  // The oldest sound goes first: what is left is what plays next.
  const std::size_t keep = keep_for(n);
  if (queue_.size() > keep) queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(queue_.size() - keep));

  // The limit is never below the target, so the trim above cannot prevent priming.
  if (queue_.size() >= target) primed_ = true;

  if (n > 0) {
    if (primed_) {
      // A short queue plays what it has and the rest is silence.
      const std::size_t take = std::min(n, queue_.size());
      std::copy_n(queue_.begin(), take, out.begin());
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(take), out.end(), 0.0f);
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
    } else {
      std::fill(out.begin(), out.end(), 0.0f);
    }
  }

  if (queue_.empty()) primed_ = false;
}

}  // namespace lumivar::client::audio
