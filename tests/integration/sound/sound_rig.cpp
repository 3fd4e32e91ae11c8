/*
 * Runs a playback session against an in-process host and measures what a recording of it holds. A
 * recorded channel is first narrowed to the part between its first and last loud frame, then split
 * at its silent runs. Level comes from the longest piece between them, while gaps and clicks are
 * counted over the whole part. Positions inside that part are relative to its onset, and durations
 * assume 48 kHz.
 */
#include "tests/integration/sound/sound_rig.h"

#include <algorithm>
#include <cmath>

#include "testhost/sound/tone.h"

namespace lumivar::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr float kNoise = 1e-3f;         // what counts as sound
constexpr float kSilence = 3e-5f;       // what counts as silence inside it
constexpr std::size_t kGapFrames = 96;  // 2 ms

}  // namespace

std::vector<std::string> speaker_names(std::size_t channels) {
  if (channels == 6) return {"FL", "FR", "FC", "LFE", "RL", "RR"};
  if (channels == 8) return {"FL", "FR", "FC", "LFE", "RL", "RR", "SL", "SR"};
  return {"FL", "FR"};
}

// The host is built first because the request is made from it. A failed start does not throw; it
// leaves ready_ false.
SoundSession::SoundSession(std::size_t channels, bool mic) {
  testhost::HostOptions options;
  options.welcome.audio_channels = static_cast<std::uint8_t>(channels);
  host_ = std::make_unique<testhost::TestHost>(options);
  auto request = request_for(*host_);
  request.audio_channels = static_cast<std::uint8_t>(channels);
  request.mic_enabled = mic;
  run_ = std::make_unique<PlaybackRun>(std::move(request));
  const auto first = run_->wait_first(10s);
  ready_ = first && first->kind == Received::Kind::Connected && host_->wait_running(5000ms);
}

std::optional<std::chrono::milliseconds> SoundSession::finish(std::chrono::milliseconds max) {
  const auto t0 = Clock::now();
  run_->stop();
  if (!run_->wait_done(max)) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
}

std::span<const float> longest_unbroken(std::span<const float> mono) {
  const auto runs = testhost::silent_runs(mono, kSilence, kGapFrames);
  std::size_t best_from = 0, best_length = 0, from = 0;
  // The extra pass after the last run covers the tail up to the end; with no runs at all it takes
  // the whole input.
  for (std::size_t i = 0; i <= runs.size(); ++i) {
    const std::size_t to = i < runs.size() ? runs[i].start : mono.size();
    if (to > from && to - from > best_length) {
      best_from = from;
      best_length = to - from;
    }
    if (i < runs.size()) from = runs[i].start + runs[i].length;
  }
  // Less its edges, where a cut may have bent the wave.
  const std::size_t margin = std::min<std::size_t>(best_length / 8, 480);
  return mono.subspan(best_from + margin, best_length - 2 * margin);
}

ChannelReading read_channel(const testhost::WavSound& sound, std::size_t channel, double frequency_hz, float amplitude) {
  ChannelReading r;
  const auto mono = testhost::channel_of(sound.samples, sound.channels, channel);
  r.whole_level = testhost::rms(mono);
  const auto loud = [](float x) { return std::fabs(x) > kNoise; };
  const auto first = std::find_if(mono.begin(), mono.end(), loud);
  r.onset = static_cast<std::size_t>(first - mono.begin());
  r.end = r.onset;
  for (std::size_t i = r.onset; i < mono.size(); ++i)
    if (loud(mono[i])) r.end = i + 1;
  // A channel with nothing loud stops here, with onset and end both at its length and only
  // whole_level measured.
  if (r.end <= r.onset) return r;

  const std::span<const float> body(mono.data() + r.onset, r.end - r.onset);
  const auto runs = testhost::silent_runs(body, kSilence, kGapFrames);
  const auto stretch = longest_unbroken(body);
  r.frequency_hz = testhost::median_frequency(body);
  r.level = testhost::rms(stretch);

  r.gaps = runs.size();
  // Each gap is rounded down to whole milliseconds before it is added, so 143 frames count as 2.
  for (const auto& run : runs) r.gap_ms += run.length * 1000 / 48'000;
  // A cut into silence and back bends hard at both ends; count the bends
  // that are not the edges of a gap already counted.
  // The tone's first and last 10 ms are the codec's own onset and the
  // stream's end, not clicks.
  constexpr std::size_t kEdge = 480;
  const auto bends = body.size() > 2 * kEdge
                         ? testhost::clicks(body.subspan(kEdge, body.size() - 2 * kEdge), frequency_hz, amplitude, 1.5, 2e-3f)
                         : std::vector<std::size_t>{};
  const auto at_gap_edge = [&](std::size_t bend) {
    // Bends are counted from the trimmed start; adding kEdge puts them on the same scale as the
    // runs.
    const std::size_t at = bend + kEdge;
    return std::any_of(runs.begin(), runs.end(), [&](const auto& run) {
      // For a run at 1,000 of length 200, bends from 998 to 1,201 belong to the gap. Adding 2 on
      // the left avoids unsigned wrap-around when a run starts at 0.
      return at + 2 >= run.start && at <= run.start + run.length + 1;
    });
  };
  r.clicks = static_cast<std::size_t>(std::count_if(bends.begin(), bends.end(), [&](std::size_t at) { return !at_gap_edge(at); }));
  return r;
}

}  // namespace lumivar::test
