#pragma once
// Test tones and what a test reads back from recorded or decoded sound: a
// sine of a chosen frequency on chosen channels, its frequency estimated
// from zero crossings, its level, silent runs and clicks.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lumivar::testhost {

inline constexpr double kToneRate = 48'000.0;

struct ToneSpec {
  double frequency_hz = 1000.0;
  float amplitude = 0.5f;
  // Bit i set: channel i carries the tone; the others are silent.
  std::uint32_t channel_mask = 0xFFFFFFFFu;
};

// Interleaved frames of a continuous tone: each call goes on where the last
// one ended.
class ToneGenerator {
 public:
  ToneGenerator(ToneSpec tone, std::size_t channels);
  // Fills `out` (a whole number of frames).
  void fill(std::span<float> out);
  std::vector<float> next(std::size_t frames);
  std::size_t channels() const { return channels_; }

 private:
  ToneSpec tone_;
  std::size_t channels_;
  std::uint64_t frame_ = 0;
};

// One channel of interleaved samples.
std::vector<float> channel_of(std::span<const float> interleaved, std::size_t channels, std::size_t channel);

// The frequency of a tone from its rising zero crossings (interpolated),
// 0 when there are fewer than two.
double estimate_frequency(std::span<const float> mono, double rate = kToneRate);
double rms(std::span<const float> mono);
// The median of estimate_frequency over consecutive windows of `window`
// samples that carry sound (RMS above `min_level`) and hold no run of
// eight samples at zero (a sine of that level passes zero in one or two):
// gaps and splices in a recording do not move it. 0 when no window
// qualifies.
double median_frequency(std::span<const float> mono, std::size_t window = 480, double min_level = 0.05,
                        double rate = kToneRate);

// Runs of at least `min_samples` samples whose magnitude is at most
// `threshold`.
struct SilentRun {
  std::size_t start = 0;
  std::size_t length = 0;
};
std::vector<SilentRun> silent_runs(std::span<const float> mono, float threshold, std::size_t min_samples);

// Positions where the sound bends harder than a sine of `frequency_hz` and
// `amplitude` can between neighbouring samples (its second difference
// exceeds the sine's largest by `margin` times, plus `floor`): clicks,
// cut-offs and splices.
std::vector<std::size_t> clicks(std::span<const float> mono, double frequency_hz, float amplitude, double margin,
                                float floor, double rate = kToneRate);

}  // namespace lumivar::testhost
