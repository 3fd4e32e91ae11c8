/*
 * Checks the tone generator against the functions that measure signals, then a WAV write and read.
 * The generated sines have a known frequency, level and length, so the tests damage them in known
 * places and compare what the analysis reports. A 1000 Hz period is 48 samples here, which the
 * sample counts below rely on.
 */
#include "testhost/sound/tone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <unistd.h>

#include "testhost/sound/wav_file.h"

namespace lumivar::testhost {
namespace {

std::vector<float> sine(double hz, std::size_t frames, float amplitude = 0.5f) {
  ToneGenerator tone({.frequency_hz = hz, .amplitude = amplitude}, 1);
  return tone.next(frames);
}

TEST(ToneAnalysis, FrequencyOfCleanTones) {
  for (double hz : {440.0, 660.0, 1000.0, 1500.0}) {
    const auto s = sine(hz, 48'000);
    EXPECT_NEAR(estimate_frequency(s), hz, 0.05) << hz;
    EXPECT_NEAR(median_frequency(s), hz, 0.5) << hz;
    // A sine's RMS is its amplitude over the square root of two, here about 0.354.
    EXPECT_NEAR(rms(s), 0.5 / std::numbers::sqrt2, 1e-3);
  }
  EXPECT_EQ(estimate_frequency(std::vector<float>(1'000, 0.0f)), 0.0);
}

// Gaps and splices bias a whole-signal estimate; the windowed median skips
// the windows they fall in.
TEST(ToneAnalysis, MedianIgnoresGapsAndSplices) {
  auto s = sine(1000.0, 48'000);
  // Gaps start at 1,000, 4,000 and so on up to 46,000, which makes the 16 runs expected below.
  // They blank 2,048 samples, about 43 of the 1,000 periods, enough to pull the whole-signal
  // estimate under 990.
  for (std::size_t at = 1'000; at + 130 < s.size(); at += 3'000) std::fill_n(s.begin() + static_cast<long>(at), 128, 0.0f);
  EXPECT_LT(estimate_frequency(s), 990.0);
  EXPECT_NEAR(median_frequency(s), 1000.0, 0.5);
  EXPECT_EQ(silent_runs(s, 1e-4f, 96).size(), 16u);
}

TEST(ToneAnalysis, ClicksFindSplicesNotTheSine) {
  auto s = sine(1000.0, 9'600);
  EXPECT_TRUE(clicks(s, 1000.0, 0.5f, 1.5, 1e-4f).empty());
  // Dropping a quarter period jumps the wave.
  s.erase(s.begin() + 4'000, s.begin() + 4'012);
  const auto found = clicks(s, 1000.0, 0.5f, 1.5, 1e-4f);
  ASSERT_FALSE(found.empty());
  EXPECT_NEAR(static_cast<double>(found.front()), 4'000.0, 2.0);
}

TEST(ToneGenerator, PutsTheToneOnTheChosenChannelsAndContinues) {
  // Bits 0 and 2 of the mask pick channels 0 and 2; channel 1 must stay at exact zero.
  ToneGenerator tone({.frequency_hz = 1000.0, .amplitude = 0.5f, .channel_mask = 0b101}, 3);
  auto a = tone.next(480);
  auto b = tone.next(480);
  a.insert(a.end(), b.begin(), b.end());
  EXPECT_NEAR(estimate_frequency(channel_of(a, 3, 0)), 1000.0, 0.1);
  EXPECT_EQ(rms(channel_of(a, 3, 1)), 0.0);
  EXPECT_NEAR(estimate_frequency(channel_of(a, 3, 2)), 1000.0, 0.1);
  // No seam between the calls.
  EXPECT_TRUE(clicks(channel_of(a, 3, 0), 1000.0, 0.5f, 1.5, 1e-4f).empty());
}

TEST(WavFile, SixteenBitRoundTrip) {
  const auto path = std::filesystem::temp_directory_path() / ("lumivar-wav-" + std::to_string(::getpid()) + ".wav");
  WavSound sound{2, 48'000, ToneGenerator({}, 2).next(4'800)};
  ASSERT_TRUE(write_wav_s16(path, sound));
  const auto back = read_wav(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->channels, 2u);
  EXPECT_EQ(back->rate, 48'000u);
  ASSERT_EQ(back->samples.size(), sound.samples.size());
  // One 16-bit step is 1/32,768, so the tolerance of 1/32,000 allows an error of about one step.
  for (std::size_t i = 0; i < sound.samples.size(); ++i) EXPECT_NEAR(back->samples[i], sound.samples[i], 1.0 / 32'000);
  std::filesystem::remove(path);
  std::string why;
  EXPECT_FALSE(read_wav(path, &why));
  EXPECT_EQ(why, "not a RIFF/WAVE file");
}

}  // namespace
}  // namespace lumivar::testhost
