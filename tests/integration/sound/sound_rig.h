#pragma once
// What the live sound tests share: the speaker layouts, a whole session as
// the window starts it (run_session on its "lumivar-session" thread)
// against an in-process test host that announces a channel count, and the
// reading of a recording.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "testhost/session/host_session.h"
#include "testhost/sound/wav_file.h"
#include "tests/integration/playback/playback_run.h"

namespace lumivar::test {

std::vector<std::string> speaker_names(std::size_t channels);

// run_session connected to a host announcing `channels`, with or without
// the microphone.
class SoundSession {
 public:
  // Starts the session and waits (bounded) until it streams; check ready().
  SoundSession(std::size_t channels, bool mic);
  bool ready() const { return ready_; }
  testhost::TestHost& host() { return *host_; }
  PlaybackRun& run() { return *run_; }
  // Asks the session to end and waits for run_session to return; how long
  // that took (sound and microphone are released on the way), or nullopt
  // when it did not end within the bound.
  std::optional<std::chrono::milliseconds> finish(std::chrono::milliseconds max = std::chrono::seconds(10));

 private:
  std::unique_ptr<testhost::TestHost> host_;
  std::unique_ptr<PlaybackRun> run_;
  bool ready_ = false;
};

// One channel of a recording, read from where the tone begins.
struct ChannelReading {
  std::size_t onset = 0;      // first frame above the noise, or frames() when none
  std::size_t end = 0;        // one past the last frame above it
  double frequency_hz = 0;    // the median over 10 ms windows without a gap
  double level = 0;           // RMS over the longest stretch without a gap
  double whole_level = 0;     // RMS of the whole channel
  std::size_t gaps = 0;       // silent runs longer than 2 ms within [onset, end)
  std::size_t gap_ms = 0;     // their total length
  std::size_t clicks = 0;     // bends a sine cannot make, within [onset, end), outside gaps
};

// The longest stretch of `mono` with no silent run longer than 2 ms (the
// machine's scheduling can leave those anywhere), less its edges.
std::span<const float> longest_unbroken(std::span<const float> mono);

ChannelReading read_channel(const testhost::WavSound& sound, std::size_t channel, double frequency_hz, float amplitude);

}  // namespace lumivar::test
