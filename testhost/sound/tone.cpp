/*
 * Makes interleaved sine tones and measures recorded sound. A ToneGenerator carries its frame
 * counter across fill and next, so consecutive blocks join without a step. The measuring functions
 * keep no state and take one channel, which channel_of cuts out of interleaved samples.
 * median_frequency builds on the others: it slices the sound into windows, drops those that rms or
 * silent_runs rule out, and has estimate_frequency judge the rest.
 */
#include "testhost/sound/tone.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace lumivar::testhost {

ToneGenerator::ToneGenerator(ToneSpec tone, std::size_t channels) : tone_(tone), channels_(channels) {}

void ToneGenerator::fill(std::span<float> out) {
  const double step = 2.0 * std::numbers::pi * tone_.frequency_hz / kToneRate;
  // Only whole frames are written; leftover samples at the end of the span keep their old values.
  for (std::size_t i = 0; i + channels_ <= out.size(); i += channels_) {
    // From the frame count, not an accumulated phase: no drift over minutes.
    const auto value = static_cast<float>(tone_.amplitude * std::sin(step * static_cast<double>(frame_)));
    for (std::size_t c = 0; c < channels_; ++c) {
      // Shifting a 32-bit mask by 32 or more is undefined, so channels past 31 are silent.
      const bool on = c < 32 && ((tone_.channel_mask >> c) & 1u) != 0;
      out[i + c] = on ? value : 0.0f;
    }
    ++frame_;
  }
}

std::vector<float> ToneGenerator::next(std::size_t frames) {
  std::vector<float> out(frames * channels_);
  fill(out);
  return out;
}

std::vector<float> channel_of(std::span<const float> interleaved, std::size_t channels, std::size_t channel) {
  std::vector<float> out;
  out.reserve(interleaved.size() / channels);
  for (std::size_t i = channel; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
  return out;
}

double estimate_frequency(std::span<const float> mono, double rate) {
  double first = -1;
  double last = -1;
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < mono.size(); ++i) {
    if (mono[i - 1] < 0.0f && mono[i] >= 0.0f) {
      // A straight line between the two samples places the crossing: -0.25 at index 10 and 0.75 at
      // 11 give 10.25. The test above makes the divisor positive.
      const double at = static_cast<double>(i - 1) + static_cast<double>(-mono[i - 1] / (mono[i] - mono[i - 1]));
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  if (crossings < 2 || last <= first) return 0.0;
  // N crossings enclose N - 1 periods: 10 crossings spread over 432 samples at 48000 Hz give 9 *
  // 48000 / 432 = 1000 Hz.
  return static_cast<double>(crossings - 1) * rate / (last - first);
}

double rms(std::span<const float> mono) {
  if (mono.empty()) return 0.0;
  double sum = 0;
  for (float x : mono) sum += static_cast<double>(x) * x;
  return std::sqrt(sum / static_cast<double>(mono.size()));
}

double median_frequency(std::span<const float> mono, std::size_t window, double min_level, double rate) {
  constexpr float kZero = 1e-4f;
  constexpr std::size_t kZeroRun = 8;
  std::vector<double> estimates;
  for (std::size_t at = 0; window > 0 && at + window <= mono.size(); at += window) {
    const auto part = mono.subspan(at, window);
    if (rms(part) < min_level) continue;
    if (!silent_runs(part, kZero, kZeroRun).empty()) continue;
    if (const double f = estimate_frequency(part, rate); f > 0) estimates.push_back(f);
  }
  if (estimates.empty()) return 0.0;
  std::sort(estimates.begin(), estimates.end());
  // With an even count this takes the upper of the two middle values: index 2 of 4.
  return estimates[estimates.size() / 2];
}

std::vector<SilentRun> silent_runs(std::span<const float> mono, float threshold, std::size_t min_samples) {
  std::vector<SilentRun> runs;
  std::size_t start = 0;
  bool in_run = false;
  // The extra step at i == size counts as not quiet, which closes a run that reaches the end of
  // the sound.
  for (std::size_t i = 0; i <= mono.size(); ++i) {
    const bool quiet = i < mono.size() && std::fabs(mono[i]) <= threshold;
    if (quiet && !in_run) {
      start = i;
      in_run = true;
    } else if (!quiet && in_run) {
      if (i - start >= min_samples) runs.push_back({start, i - start});
      in_run = false;
    }
  }
  return runs;
}

std::vector<std::size_t> clicks(std::span<const float> mono, double frequency_hz, float amplitude, double margin,
                                float floor, double rate) {
  const double w = 2.0 * std::numbers::pi * frequency_hz / rate;
  // |x[i+1] - 2x[i] + x[i-1]| of A·sin is at most A·(2 - 2cos w).
  const double bend = static_cast<double>(amplitude) * (2.0 - 2.0 * std::cos(w));
  // For 1000 Hz at 48000 Hz and amplitude 0.5, bend is about 0.0086.
  const double limit = bend * margin + static_cast<double>(floor);
  std::vector<std::size_t> at;
  for (std::size_t i = 1; i + 1 < mono.size(); ++i) {
    const double second = static_cast<double>(mono[i + 1]) - 2.0 * mono[i] + mono[i - 1];
    if (std::fabs(second) > limit) at.push_back(i);
  }
  return at;
}

}  // namespace lumivar::testhost
