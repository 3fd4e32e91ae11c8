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
  std::size_t n;  // samples per buffer
  std::size_t target;
  std::size_t keep;
};

class JitterBounds : public ::testing::TestWithParam<BoundsCase> {};

// The target is three buffers, within 15..200 ms; the trim keeps
// max(target, n) + n.
TEST_P(JitterBounds, TargetAndTrim) {
  const auto c = GetParam();
  JitterBuffer jb(c.channels);
  EXPECT_EQ(jb.target_for(c.n), c.target);
  EXPECT_EQ(jb.keep_for(c.n), c.keep);

  // A flood larger than the bound is cut to it, oldest first.
  const std::size_t flood = c.keep + 10 * c.channels * 960;
  jb.append(numbered(flood));
  const auto out = render(jb, c.n);
  const float first_kept = static_cast<float>(flood - c.keep + 1);
  if (c.n > 0) {
    EXPECT_EQ(out.front(), first_kept);
  }
  EXPECT_EQ(jb.queued(), c.keep - c.n);
}

INSTANTIATE_TEST_SUITE_P(Bounds, JitterBounds,
                         ::testing::Values(
                             // 240 frames of stereo: 5 ms buffers, the 15 ms floor is exactly three of them.
                             BoundsCase{2, 480, 1440, 1920},
                             // Small buffers: the floor holds the target up.
                             BoundsCase{2, 256, 1440, 1696},
                             // 1000 frames: three buffers, between the bounds.
                             BoundsCase{2, 2000, 6000, 8000},
                             // Large buffers: the 200 ms ceiling holds, the trim follows the buffer.
                             BoundsCase{2, 8000, 19200, 27200},
                             BoundsCase{2, 24576, 19200, 49152},
                             // The bounds scale with the channel count.
                             BoundsCase{6, 1440, 4320, 5760},
                             BoundsCase{8, 1920, 5760, 7680},
                             // A buffer without memory: nothing to write, the queue still cut to the floor.
                             BoundsCase{2, 0, 1440, 1440}),
                         [](const auto& info) {
                           return "channels" + std::to_string(info.param.channels) + "_n" + std::to_string(info.param.n);
                         });

TEST(JitterBuffer, OneLongChunkPrimesAtOnceAfterTheTrim) {
  // 120 ms of stereo queued as one chunk; a buffer of 240 frames.
  JitterBuffer jb(2);
  jb.append(numbered(11'520));
  const auto out = render(jb, 480);
  EXPECT_TRUE(jb.primed());
  // The oldest 9,600 samples are gone: 1,920 stay and the first 480 play.
  EXPECT_EQ(out.front(), 9'601.0f);
  EXPECT_EQ(out.back(), 10'080.0f);
  EXPECT_EQ(jb.queued(), 1'440u);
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
  jb.append(numbered(1'600));
  (void)render(jb, 480);
  (void)render(jb, 480);
  (void)render(jb, 480);
  // 160 samples left: they play, the rest of the buffer is silent.
  auto out = render(jb, 480);
  EXPECT_EQ(out[159], 1'600.0f);
  EXPECT_TRUE(std::all_of(out.begin() + 160, out.end(), [](float x) { return x == 0.0f; }));
  EXPECT_FALSE(jb.primed());
  // Less than the target again: silence, although sound is queued.
  jb.append(numbered(960, 5'000));
  EXPECT_TRUE(all_zero(render(jb, 480)));
  EXPECT_EQ(jb.queued(), 960u);
}

TEST(JitterBuffer, StaysPrimedWhileTheQueueHoldsSound) {
  JitterBuffer jb(2);
  jb.append(numbered(1'440));
  (void)render(jb, 480);
  // Below the target but not empty: it keeps playing.
  jb.append(numbered(100, 9'000));
  const auto out = render(jb, 480);
  EXPECT_TRUE(jb.primed());
  EXPECT_EQ(out.front(), 481.0f);
}

}  // namespace
}  // namespace lumivar::client::audio
