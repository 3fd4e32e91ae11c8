// A steady stream allocates nothing per frame: frame buffers come from the
// pool, the reassembler's bookkeeping is reused, opening happens in the
// receive buffers and the decode matrix of a loss pattern seen before comes
// from the cache. Counted with the test kit's replaced operator new, so this test
// has a binary of its own.


#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "core/reed_solomon/gf8_codec.h"
#include "core/session/data_session.h"
#include "tests/testkit/dataplane_testkit.h"
#include "testhost/seal/host_seal.h"
#include "tests/testkit/allocation_count.h"

namespace lumivar::core::session {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Hands the prepared datagrams over as the kernel would, copying each into
// the session's receive buffers.
class PreparedSocket final : public transport::DatagramSocket {
 public:
  explicit PreparedSocket(const std::vector<Bytes>& datagrams) : datagrams_(datagrams) {}
  Result<bool> send(transport::Datagram) override { return true; }
  Result<std::size_t> send_batch(std::span<const transport::Datagram> d) override { return d.size(); }
  Result<std::size_t> send_batch_gso(std::span<const transport::Datagram> d) override { return d.size(); }
  Result<std::optional<Bytes>> recv() override { return std::optional<Bytes>{}; }
  Result<std::size_t> recv_batch(std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> lengths) override {
    std::size_t n = 0;
    while (n < buffers.size() && next_ < datagrams_.size()) {
      const Bytes& d = datagrams_[next_++];
      std::memcpy(buffers[n].data(), d.data(), d.size());
      lengths[n++] = d.size();
    }
    return n;
  }

 private:
  const std::vector<Bytes>& datagrams_;
  std::size_t next_ = 0;
};

TEST(SteadyStreamAllocations, NoneOncePoolsAndCachesAreWarm) {
  SessionConfig config;
  config.session_key = {9, 8, 7, 6, 5, 4, 3, 2, 1, 2, 3, 4, 5, 6, 7, 8};
  config.shard_payload = 1200;
  config.max_frame_bytes = 67'108'864;
  config.session_id = 0x0BADCAFE;
  config.max_data_per_block = 32;
  config.recovery_percent = 25;
  config.role = Role::Client;
  config.encrypt = true;

  // 120 frames of four blocks of 32 + 8 shards, data shards 1 and 7 of every
  // block lost, so every block is rebuilt by the same decode matrix.
  constexpr std::uint32_t kFrames = 120;
  constexpr std::uint32_t kWarmUp = 20;
  const reed_solomon::Gf8Codec codec;
  lumivar::testhost::HostSealer sealer(config.session_key, config.session_id);
  std::vector<Bytes> wire;
  std::vector<std::size_t> frame_end;
  std::uint64_t seq = 0;
  for (std::uint32_t f = 0; f < kFrames; ++f) {
    const auto frame = testkit::random_bytes(4 * 32 * 1200 - 300, f);
    for (auto& s : testkit::slice(frame, {.frame_index = f, .capture_time_ns = f, .flags = 0},
                                  {.shard_payload = 1200, .max_data_per_block = 32, .recovery_percent = 25}, codec)) {
      const auto h = testkit::header_of(s);
      if (h.shard_index == 1 || h.shard_index == 7) continue;
      wire.push_back(sealer.seal(seq++, s));
    }
    frame_end.push_back(wire.size());
  }

  auto session = DataSession::create(config, std::make_unique<PreparedSocket>(wire));
  ASSERT_TRUE(session.has_value());
  std::uint32_t frames = 0;
  auto poll = [&] {
    auto f = session->poll_frame();
    if (f) {
      EXPECT_EQ(f->frame_index, frames);
      ++frames;
    }
    return f.has_value() || f.error() != CoreError::no_frame();
  };
  while (frames < kWarmUp && poll()) {
  }
  ASSERT_EQ(frames, kWarmUp);

  testkit::start_counting_allocations();
  while (poll()) {
  }
  const std::size_t allocations = testkit::stop_counting_allocations();
  EXPECT_EQ(frames, kFrames);
  EXPECT_EQ(allocations, 0u) << "over " << kFrames - kWarmUp << " frames";
  EXPECT_EQ(session->stats().shards_recovered.load(), 2u * 4 * kFrames);
  EXPECT_LE(session->frame_pool()->counts().made, 2u);
}

}  // namespace
}  // namespace lumivar::core::session
