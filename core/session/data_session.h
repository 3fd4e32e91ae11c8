#pragma once
// The receiving end of the data plane for one streaming session: drains the
// data socket in batches, opens each datagram, files its shard and hands out
// complete frames. Used by one thread at a time (the frame pump); the
// counters may be read from anywhere.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/fec/fec_codec.h"
#include "core/packet/packet_crypto.h"
#include "core/session/encoded_frame.h"
#include "core/session/reassembler.h"
#include "core/session/session_config.h"
#include "core/session/session_stats.h"
#include "core/support/core_error.h"
#include "core/transport/udp_transport.h"

namespace lumivar::core::session {

// Datagrams taken from the socket per receive call.
inline constexpr std::size_t kRxBatch = 32;
// Receive calls one poll_frame makes at most: a socket that never runs dry,
// whatever fills it, still lets the caller look at its stop flag.
inline constexpr std::size_t kMaxBatchesPerPoll = 16;
// The largest shard payload that keeps an encrypted datagram within 2048
// bytes: 8 sequence bytes + 40 header bytes + 1984 + 16 tag bytes.
inline constexpr std::uint64_t kMaxShardPayload = 1984;

// The most shards one block may have, by scheme.
std::size_t shard_ceiling(FecScheme scheme);
// max_data_per_block plus its recovery shards at recovery_percent, rounded up.
std::size_t max_block_shards(std::uint16_t max_data_per_block, std::uint8_t recovery_percent);

class DataSession {
 public:
  // Checks `config` and builds the session; refuses with InvalidArg. Owns
  // both arguments either way: a refusal closes the socket and wipes the
  // configuration.
  static Result<DataSession> create(SessionConfig config, std::unique_ptr<transport::DatagramSocket> socket);

  DataSession(DataSession&&) noexcept = default;
  DataSession& operator=(DataSession&&) noexcept = default;
  ~DataSession() = default;

  // The next complete frame; NoFrame once the socket holds nothing more, or
  // kMaxBatchesPerPoll batches went by, and no frame completed; Io when the
  // socket fails. Never blocks.
  Result<EncodedFrame> poll_frame();
  // Waits until the data socket has a datagram or `max` has passed; true
  // when one is pending.
  Result<bool> wait_readable(std::chrono::microseconds max) { return socket_->wait_readable(max); }

  const SessionStats& stats() const { return *stats_; }
  const SessionConfig& config() const { return config_; }
  const ReassemblerLimits& limits() const { return reassembler_.limits(); }
  bool encrypted() const { return crypto_.has_value(); }
  bool uses_gf16() const { return fec_->is_gf16(); }
  // Where the frames' buffers come from.
  const std::shared_ptr<FramePool>& frame_pool() const { return reassembler_.frame_pool(); }

 private:
  DataSession(SessionConfig config, std::unique_ptr<transport::DatagramSocket> socket,
              std::unique_ptr<fec::FecCodec> fec, ReassemblerLimits limits);

  std::optional<packet::PacketCrypto> crypto_;
  Reassembler reassembler_;
  std::unique_ptr<fec::FecCodec> fec_;
  std::unique_ptr<transport::DatagramSocket> socket_;
  // Behind a pointer so references to the counters survive a move.
  std::unique_ptr<SessionStats> stats_;
  std::vector<std::uint8_t> rx_storage_;  // kRxBatch buffers back to back, made on the first poll
  std::vector<std::span<std::uint8_t>> rx_buffers_;
  std::vector<std::size_t> rx_lengths_;
  std::size_t batch_len_ = 0;
  std::size_t batch_pos_ = 0;
  SessionConfig config_;
};

}  // namespace lumivar::core::session
