// The jitter buffer fed on the test host's own sending schedules, arrival
// and PipeWire's cycles simulated: what the buffer itself does to the
// sound, free of the machine's scheduling. Numbered samples show every
// sample that was dropped or repeated; zeros show silence.

#include "client/audio/jitter_buffer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "testhost/sound/sound_stream.h"

namespace lumivar::client::audio {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

struct Outcome {
  std::size_t underruns = 0;       // silent runs once playing, while sound was still due
  std::size_t silent_frames = 0;   // their length
  std::size_t dropped_frames = 0;  // trimmed away
  std::size_t max_queued = 0;      // after each render
};

// Packets of 20 ms stereo leave on the schedule, reach the session thread
// at its next 4 ms pass, and PipeWire asks for 128 frames every 2.667 ms.
Outcome play(const testhost::SoundTiming& timing, std::size_t packets) {
  const auto sent = testhost::sound_send_times(packets, timing, 7);
  std::vector<microseconds> arrives;
  for (const auto t : sent) arrives.push_back((t / 4'000us + 1) * 4'000us);
  JitterBuffer jb(2);
  Outcome o;
  std::size_t next_packet = 0;
  float next_sample = 1.0f;
  float expected = 1.0f;
  bool started = false;
  bool in_gap = false;
  for (long cycle = 0;; ++cycle) {
    const microseconds now(cycle * 8'000 / 3);
    while (next_packet < packets && arrives[next_packet] <= now) {
      std::vector<float> chunk(1'920);
      for (auto& s : chunk) s = next_sample++;
      jb.append(chunk);
      ++next_packet;
    }
    std::vector<float> out(256);
    jb.render(out);
    o.max_queued = std::max(o.max_queued, jb.queued());
    for (std::size_t i = 0; i < out.size(); i += 2) {
      const float s = out[i];
      if (s == 0.0f) {
        const bool due = expected < next_sample || next_packet < packets;
        if (started && due) {
          ++o.silent_frames;
          if (!in_gap) ++o.underruns;
          in_gap = true;
        }
        continue;
      }
      in_gap = false;
      started = true;
      if (s > expected) o.dropped_frames += static_cast<std::size_t>(s - expected) / 2;
      expected = s + 2.0f;
    }
    if (next_packet == packets && jb.queued() == 0) break;
  }
  return o;
}

struct Network {
  const char* name;
  testhost::SoundTiming timing;
};

std::string network_name(const ::testing::TestParamInfo<Network>& param_info) { return param_info.param.name; }

class JitterScheduleAbsorbed : public ::testing::TestWithParam<Network> {};

// Steady packets, and packets up to 40 ms late, play whole: no silence once
// playing, nothing dropped, at most three packets and one more queued.
TEST_P(JitterScheduleAbsorbed, EverySamplePlaysWithoutSilence) {
  const auto o = play(GetParam().timing, 500);
  EXPECT_EQ(o.underruns, 0u);
  EXPECT_EQ(o.silent_frames, 0u);
  EXPECT_EQ(o.dropped_frames, 0u);
  EXPECT_LE(o.max_queued, 7'680u);
}

INSTANTIATE_TEST_SUITE_P(Networks, JitterScheduleAbsorbed,
                         ::testing::Values(Network{"steady", {}}, Network{"jitter20", {.jitter = 20ms}},
                                           Network{"jitter15", {.jitter = 15ms}}, Network{"jitter40", {.jitter = 40ms}}),
                         network_name);

class JitterScheduleRough : public ::testing::TestWithParam<Network> {};

// Bursts that hold 80 ms back and 60 ms stalls go beyond the target: each
// costs a short silence, and the trim some sound once the held packets land
// at once. The buffer stays within its bound; the counts are reported.
TEST_P(JitterScheduleRough, StaysBoundedAndReports) {
  const auto& c = GetParam();
  const auto o = play(c.timing, 500);
  std::printf("%s: underruns=%zu silent=%.1f ms dropped=%.1f ms max queued=%.1f ms\n", c.name, o.underruns,
              static_cast<double>(o.silent_frames) / 48.0, static_cast<double>(o.dropped_frames) / 48.0,
              static_cast<double>(o.max_queued) / 96.0);
  RecordProperty("underruns", static_cast<int>(o.underruns));
  RecordProperty("dropped_frames", static_cast<int>(o.dropped_frames));
  EXPECT_LE(o.max_queued, 7'680u);
  // Silence only where a packet was later than the target covers, never
  // more than a small part of the 10 s.
  EXPECT_LT(o.silent_frames, 48'000u / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Networks, JitterScheduleRough,
    ::testing::Values(Network{"jitter20_bursts_stalls", {.jitter = 20ms, .burst_every = 100, .stall_every = 150, .stall = 60ms}},
                      Network{"jitter40_bursts_stalls", {.jitter = 40ms, .burst_every = 100, .stall_every = 150, .stall = 60ms}}),
    network_name);

}  // namespace
}  // namespace lumivar::client::audio
