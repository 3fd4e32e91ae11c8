#pragma once
// What the live sound tests share: the speaker layouts, the session's sound
// duties run the way the session thread runs them (a pass every 4 ms
// taking every waiting sound packet), a connected session against an
// in-process test host, and the reading of a recording.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "client/session/session_sound.h"
#include "core/client/client_session.h"
#include "testhost/session/host_session.h"
#include "testhost/sound/wav_file.h"

namespace lumivar::test {

std::vector<std::string> speaker_names(std::size_t channels);

// Sound and microphone started as a session starts them, packets fed as the
// session loop feeds them, and everything released in the session's order
// when it goes.
class SessionSoundLoop {
 public:
  SessionSoundLoop(std::shared_ptr<core::client::ClientSession> session, bool mic);
  ~SessionSoundLoop();
  // Ends the loop and releases the microphone, then the sound (decoder,
  // playback); returns how long the releases took.
  std::chrono::milliseconds stop();
  std::size_t packets() const { return packets_.load(); }

 private:
  std::shared_ptr<core::client::ClientSession> session_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> packets_{0};
  std::thread thread_;
  std::optional<std::chrono::milliseconds> released_;
};

struct HostedSession {
  std::unique_ptr<testhost::TestHost> host;
  std::shared_ptr<core::client::ClientSession> session;
};
// A test host announcing `channels`, and a client connected to it.
std::optional<HostedSession> connect_hosted(std::size_t channels);

// One channel of a recording, read from where the tone begins.
struct ChannelReading {
  std::size_t onset = 0;      // first frame above the noise, or frames() when none
  std::size_t end = 0;        // one past the last frame above it
  double frequency_hz = 0;    // the median over 50 ms windows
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
