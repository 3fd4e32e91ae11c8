#include "client/audio/jitter_buffer.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace lumivar::client::audio {
namespace {

// Samples numbered from `first`, so a test can tell which ones played.
std::vector<float> numbered(std::size_t count, float first = 1.0f) {
  std::vector<float> v(count);
  std::iota(v.begin(), v.end(), first);
  return v;
}

std::vector<float> render(JitterBuffer& jb, std::size_t n) {
  std::vector<float> out(n, -1.0f);
  jb.render(out);
  return out;
}

bool all_zero(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

struct BoundsCase {
  std::size_t channels;
  std::size_t n;      // samples per buffer
  std::size_t chunk;  // samples per arriving chunk (0: none yet)
  std::size_t target;
  std::size_t keep;
};

class JitterBounds : public ::testing::TestWithParam<BoundsCase> {};

// The target is three units (the larger of buffer and chunk), within
// 15..200 ms; the trim keeps max(target, n) plus one unit.
TEST_P(JitterBounds, TargetAndTrim) {
  const auto c = GetParam();
  JitterBuffer jb(c.channels);
  if (c.chunk == 0) {
    EXPECT_EQ(jb.target_for(c.n), c.target);
    EXPECT_EQ(jb.keep_for(c.n), c.keep);
    return;
  }
  // A flood far beyond the bound, arriving in chunks.
  const std::size_t chunks = (c.keep + 4 * 19'200 * c.channels) / c.chunk + 1;
  const auto flood = numbered(chunks * c.chunk);
  for (std::size_t i = 0; i < chunks; ++i) jb.append(std::span(flood).subspan(i * c.chunk, c.chunk));
  EXPECT_EQ(jb.target_for(c.n), c.target);
  EXPECT_EQ(jb.keep_for(c.n), c.keep);

  // It is cut to the bound, oldest first.
  const auto out = render(jb, c.n);
  if (c.n > 0) {
    EXPECT_EQ(out.front(), static_cast<float>(flood.size() - c.keep + 1));
  }
  EXPECT_EQ(jb.queued(), c.keep - c.n);
  EXPECT_TRUE(jb.primed());
}

INSTANTIATE_TEST_SUITE_P(Bounds, JitterBounds,
                         ::testing::Values(
                             // 240 frames of stereo, before any sound: 15 ms, and one buffer more.
                             BoundsCase{2, 480, 0, 1440, 1920},
                             // Chunks no larger than the buffer leave the buffer as the unit.
                             BoundsCase{2, 480, 480, 1440, 1920},
                             BoundsCase{2, 2000, 1920, 6000, 8000},
                             // 20 ms packets into 128-frame cycles: the packet is the unit.
                             BoundsCase{2, 256, 1920, 5760, 7680},
                             // Large buffers: the 200 ms ceiling holds, the trim follows the buffer.
                             BoundsCase{2, 8000, 1920, 19200, 27200},
                             BoundsCase{2, 24576, 1920, 19200, 49152},
                             // One 120 ms chunk: the ceiling, and room for the chunk above it.
                             BoundsCase{2, 480, 11520, 19200, 30720},
                             // The bounds scale with the channel count (20 ms of 5.1 and 7.1).
                             BoundsCase{6, 768, 5760, 17280, 23040},
                             BoundsCase{8, 1024, 7680, 23040, 30720},
                             // A buffer without memory writes nothing; the queue is still cut.
                             BoundsCase{2, 0, 0, 1440, 1440},
                             BoundsCase{2, 0, 1920, 5760, 7680}),
                         [](const auto& param_info) {
                           return "channels" + std::to_string(param_info.param.channels) + "_n" +
                                  std::to_string(param_info.param.n) + "_chunk" + std::to_string(param_info.param.chunk);
                         });

// The steady case that matters: 20 ms packets, each arriving as the cycles
// before it drain the queue, PipeWire asking for 128 frames at a time. Every
// sample plays, in order, with no silence once playing has begun.
TEST(JitterBuffer, PacketsLargerThanTheCyclePlayWhole) {
  JitterBuffer jb(2);
  std::vector<float> played;
  float next = 1.0f;
  // A packet every 7.5 cycles, as 20 ms is to 2.67 ms; some arrive a cycle
  // early or late.
  const int late[] = {0, 1, 0, -1, 0, 0, 1, -1};
  std::size_t packet = 0;
  for (int cycle = 0; cycle < 2'000; ++cycle) {
    const int due = static_cast<int>(packet * 15 / 2) + late[packet % 8];
    if (cycle >= due && packet < 250) {
      jb.append(numbered(1'920, next));
      next += 1'920.0f;
      ++packet;
    }
    const auto out = render(jb, 256);
    played.insert(played.end(), out.begin(), out.end());
  }
  const auto first = std::find_if(played.begin(), played.end(), [](float x) { return x != 0.0f; });
  ASSERT_NE(first, played.end());
  std::vector<float> heard(first, played.end());
  while (!heard.empty() && heard.back() == 0.0f) heard.pop_back();
  ASSERT_EQ(heard.size(), 250u * 1'920);
  for (std::size_t i = 0; i < heard.size(); ++i) ASSERT_EQ(heard[i], static_cast<float>(i + 1)) << "at " << i;
}

TEST(JitterBuffer, OneLongChunkWaitsForTheCeilingAndIsKeptWhole) {
  // 120 ms of stereo queued as one chunk; a buffer of 240 frames.
  JitterBuffer jb(2);
  jb.append(numbered(11'520));
  EXPECT_TRUE(all_zero(render(jb, 480)));
  EXPECT_FALSE(jb.primed());
  EXPECT_EQ(jb.queued(), 11'520u);
  // With the next one the 200 ms target is reached and it plays from the start.
  jb.append(numbered(11'520, 11'521));
  const auto out = render(jb, 480);
  EXPECT_TRUE(jb.primed());
  EXPECT_EQ(out.front(), 1.0f);
  EXPECT_EQ(jb.queued(), 23'040u - 480);
}

TEST(JitterBuffer, SilenceUntilTheTargetThenPlaysInOrder) {
  JitterBuffer jb(2);
  jb.append(numbered(480, 1));
  EXPECT_TRUE(all_zero(render(jb, 480)));
  EXPECT_FALSE(jb.primed());
  jb.append(numbered(480, 481));
  EXPECT_TRUE(all_zero(render(jb, 480)));
  EXPECT_EQ(jb.queued(), 960u);  // kept while waiting
  jb.append(numbered(480, 961));
  const auto out = render(jb, 480);
  EXPECT_TRUE(jb.primed());
  EXPECT_EQ(out.front(), 1.0f);
  EXPECT_EQ(out.back(), 480.0f);
  EXPECT_EQ(jb.queued(), 960u);
}

TEST(JitterBuffer, UnderrunPadsWithSilenceAndWaitsForTheTargetAgain) {
  JitterBuffer jb(2);
  for (float first : {1.0f, 401.0f, 801.0f, 1'201.0f}) jb.append(numbered(400, first));
  (void)render(jb, 480);
  (void)render(jb, 480);
  (void)render(jb, 480);
  // 160 samples left: they play, the rest of the buffer is silent.
  auto out = render(jb, 480);
  EXPECT_EQ(out[159], 1'600.0f);
  EXPECT_TRUE(std::all_of(out.begin() + 160, out.end(), [](float x) { return x == 0.0f; }));
  EXPECT_FALSE(jb.primed());
  // Less than the target again: silence, although sound is queued.
  jb.append(numbered(480, 5'000));
  jb.append(numbered(480, 5'480));
  EXPECT_TRUE(all_zero(render(jb, 480)));
  EXPECT_EQ(jb.queued(), 960u);
}

TEST(JitterBuffer, StaysPrimedWhileTheQueueHoldsSound) {
  JitterBuffer jb(2);
  for (float first : {1.0f, 481.0f, 961.0f}) jb.append(numbered(480, first));
  (void)render(jb, 480);
  // Below the target but not empty: it keeps playing.
  jb.append(numbered(100, 9'000));
  const auto out = render(jb, 480);
  EXPECT_TRUE(jb.primed());
  EXPECT_EQ(out.front(), 481.0f);
}

}  // namespace
}  // namespace lumivar::client::audio
