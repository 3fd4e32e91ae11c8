// Memory under a reader that stops taking frames: the video queue fills, the
// pump drops what does not fit, and the frames' buffers keep cycling through
// the data session's pool instead of piling up or being allocated afresh.

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/client/client_session.h"
#include "core/client/frame_pump.h"
#include "core/reed_solomon/gf8_codec.h"
#include "tests/core/session/loopback_host.h"
#include "tests/testkit/dataplane_testkit.h"

namespace lumivar::core::client {
namespace {

using namespace std::chrono_literals;
using session::EncodedFrame;

TEST(FramePumpMemory, AStalledReaderLeavesThePoolWithinItsBound) {
  session::SessionConfig config;
  config.session_key = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
  config.shard_payload = 1200;
  config.max_frame_bytes = 67'108'864;
  config.session_id = 0x11223344;
  config.max_data_per_block = 32;
  config.recovery_percent = 25;
  config.role = session::Role::Client;
  config.encrypt = true;
  session::testing::LoopbackHost host(config);
  const auto pool = host.session().frame_pool();

  auto [vtx, vrx] = make_bounded_queue<EncodedFrame>(kVideoQueueCapacity);
  auto [ctx, crx] = make_unbounded_queue<ControlCommand>();
  FramePumpLinks links{std::move(vtx), std::move(ctx), std::make_shared<std::atomic<bool>>(false),
                       std::make_shared<std::atomic<std::uint64_t>>(0), std::make_shared<SharedSpeedTest>()};
  std::thread pump([&] { run_frame_pump(host.session(), links); });

  // Frames of 100 KB, one every 2 ms, for as long as the test runs.
  std::atomic<bool> sending{true};
  std::atomic<std::uint32_t> sent{0};
  std::thread sender([&] {
    const reed_solomon::Gf8Codec codec;
    const auto bytes = testkit::random_bytes(100'000, 5);
    for (std::uint32_t i = 0; sending.load(); ++i) {
      host.send_shards(testkit::slice(bytes, {.frame_index = i, .capture_time_ns = i, .flags = 0},
                                      {.shard_payload = 1200, .max_data_per_block = 32, .recovery_percent = 25}, codec));
      sent = i + 1;
      std::this_thread::sleep_for(2ms);
    }
  });

  // The reader takes nothing until the queue is full, then stalls a second.
  for (int i = 0; i < 5000 && vrx.size() < kVideoQueueCapacity; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(vrx.size(), kVideoQueueCapacity);
  std::this_thread::sleep_for(50ms);
  const auto at_stall = pool->counts();
  const std::uint32_t sent_at_stall = sent.load();
  const std::uint64_t completed_at_stall = host.session().stats().frames_completed.load();
  // What may be alive at any time: the frames in the queue, partial frames
  // in the window, one on its way to the queue, and the idle ones kept.
  const std::size_t bound = kVideoQueueCapacity + session::Reassembler::kWindow + 1 + pool->keep();
  std::size_t most_buffers = 0;
  std::size_t most_bytes = 0;
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(20ms);
    const auto now = pool->counts();
    most_buffers = std::max(most_buffers, now.buffers);
    most_bytes = std::max(most_bytes, now.bytes);
  }
  const auto after_stall = pool->counts();
  EXPECT_GT(sent.load(), sent_at_stall + 10) << "the stream did not go on during the stall";
  EXPECT_LE(most_buffers, bound);
  EXPECT_LE(most_bytes, at_stall.bytes) << "the pool grew while the reader stalled";
  EXPECT_EQ(after_stall.made, at_stall.made) << "buffers were allocated while the reader stalled";
  EXPECT_GT(host.session().stats().frames_completed.load(), completed_at_stall + 10)
      << "frames stopped completing during the stall";

  // The reader comes back: it finds the 16 frames it left and then new ones.
  std::uint32_t last = 0;
  for (std::size_t i = 0; i < kVideoQueueCapacity + 5; ++i) {
    auto f = vrx.recv_for(2s);
    ASSERT_TRUE(f.has_value()) << i;
    if (i == kVideoQueueCapacity) {
      EXPECT_GT(f->frame_index, last + 1) << "the frames in between were dropped";
    }
    last = f->frame_index;
  }

  sending = false;
  sender.join();
  links.stop->store(true);
  pump.join();
}

}  // namespace
}  // namespace lumivar::core::client
