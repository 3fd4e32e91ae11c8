/*
 * Turns a checked configuration and a socket into a receiving session, then pulls datagrams
 * through it until a frame is whole. Validation runs first, because the limits handed to the
 * reassembler are computed from the same values. Each poll takes datagrams from the current batch,
 * opens them if encryption is on, and feeds the plaintext to the reassembler. The batch position
 * lives in the session, so a poll that returns a frame mid-batch leaves the remaining datagrams
 * for the next call.
 */
#include "core/session/data_session.h"

#include <algorithm>

#include "core/fec/gf16_codec.h"
#include "core/reed_solomon/gf8_codec.h"

namespace lumivar::core::session {
namespace {

// Rounds up without forming a + b - 1, which could wrap for a large a; b must not be zero.
constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// The order matters: the zero checks on shard_payload and max_data_per_block come before the
// division that uses them.
std::optional<CoreError> refusal(const SessionConfig& c) {
  if (c.shard_payload == 0 || c.shard_payload % 2 != 0) {
    return CoreError::invalid_arg("shard_payload must be even and > 0");
  }
  if (c.shard_payload > kMaxShardPayload) {
    return CoreError::invalid_arg("shard_payload too large to fit a datagram (header + crypto overhead)");
  }
  if (c.max_data_per_block == 0) return CoreError::invalid_arg("max_data_per_block must be > 0");
  // With the 255 ceiling, 200 data shards at 20 percent make 240 and pass, while 220 make 264 and
  // are refused.
  if (max_block_shards(c.max_data_per_block, c.recovery_percent) > shard_ceiling(c.fec_scheme)) {
    return CoreError::invalid_arg("max_data_per_block + recovery exceeds the FEC scheme's shard ceiling");
  }
  if (c.max_frame_bytes == 0) return CoreError::invalid_arg("max_frame_bytes must be > 0");
  // Bytes become shards, then blocks: 1,000,000 bytes at 1,000 per shard and 200 shards per block
  // give 5 blocks.
  if (ceil_div(ceil_div(c.max_frame_bytes, c.shard_payload), c.max_data_per_block) > 65535) {
    return CoreError::invalid_arg(
        "max_frame_bytes too large for this shard/block configuration (block count overflows u16)");
  }
  // A zero key is what an unset field looks like; sealing under it would
  // reuse nonces across sessions.
  if (c.encrypt && std::ranges::all_of(c.session_key, [](std::uint8_t b) { return b == 0; })) {
    return CoreError::invalid_arg("encrypt requires a non-zero session key (see crypto nonce-uniqueness contract)");
  }
  return std::nullopt;
}

// Most significant byte first; the caller must have checked that 8 bytes are readable.
std::uint64_t read_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

// Values other than Gf16 get 255, matching create, which builds Gf8Codec for them; keep the two
// choices in step.
std::size_t shard_ceiling(FecScheme scheme) { return scheme == FecScheme::Gf16 ? 65535 : 255; }

// 10 data shards at 25 percent need 2.5 recovery shards, rounded to 3, so 13 in all.
std::size_t max_block_shards(std::uint16_t max_data_per_block, std::uint8_t recovery_percent) {
  const std::size_t data = max_data_per_block;
  return data + static_cast<std::size_t>(ceil_div(data * recovery_percent, 100));
}

Result<DataSession> DataSession::create(SessionConfig config, std::unique_ptr<transport::DatagramSocket> socket) {
  // On a refusal both arguments go out of scope here: the socket closes and
  // the configuration is wiped.
  if (auto refused = refusal(config)) return fail(*refused);

  std::unique_ptr<fec::FecCodec> fec;
  if (config.fec_scheme == FecScheme::Gf16) {
    fec = std::make_unique<fec::Gf16Codec>();
  } else {
    fec = std::make_unique<reed_solomon::Gf8Codec>();
  }
  ReassemblerLimits limits;
  limits.shard_payload = static_cast<std::size_t>(config.shard_payload);
  limits.max_data_per_block = config.max_data_per_block;
  limits.max_block_shards = max_block_shards(config.max_data_per_block, config.recovery_percent);
  limits.max_blocks =
      static_cast<std::size_t>(ceil_div(ceil_div(config.max_frame_bytes, config.shard_payload), config.max_data_per_block));
  limits.max_frame_bytes = static_cast<std::size_t>(config.max_frame_bytes);
  return DataSession(config, std::move(socket), std::move(fec), limits);
}

DataSession::DataSession(SessionConfig config, std::unique_ptr<transport::DatagramSocket> socket,
                         std::unique_ptr<fec::FecCodec> fec, ReassemblerLimits limits)
    : reassembler_(limits),
      fec_(std::move(fec)),
      socket_(std::move(socket)),
      stats_(std::make_unique<SessionStats>()),
      config_(config) {
  // Built in the body, once config_ is set: crypto_ is declared before it and would be initialized
  // too early in the list.
  if (config_.encrypt) crypto_.emplace(config_.session_key, config_.session_id, config_.role);
}

Result<EncodedFrame> DataSession::poll_frame() {
  // Only a client session receives; any other role value is refused alike.
  if (config_.role != Role::Client) return fail(CoreError::invalid_arg("poll_frame called on a host session"));
  if (rx_storage_.empty()) {
    rx_storage_.assign(kRxBatch * transport::kRecvBufferBytes, 0);
    rx_buffers_.reserve(kRxBatch);
    // The spans point into rx_storage_, so it must not be resized afterwards.
    for (std::size_t i = 0; i < kRxBatch; ++i) {
      rx_buffers_.emplace_back(rx_storage_.data() + i * transport::kRecvBufferBytes, transport::kRecvBufferBytes);
    }
    rx_lengths_.assign(kRxBatch, 0);
  }

  for (std::size_t batches = 0;;) {
    if (batch_pos_ >= batch_len_) {
      // Emptied before receiving, so a failed or empty receive leaves no stale datagrams for the
      // next poll.
      batch_len_ = 0;
      batch_pos_ = 0;
      // Enough for one call: the rest waits for the next.
      if (batches == kMaxBatchesPerPoll) return fail(CoreError::no_frame());
      auto received = socket_->recv_batch(rx_buffers_, rx_lengths_);
      if (!received) return fail(received.error());
      if (*received == 0) return fail(CoreError::no_frame());
      ++batches;
      batch_len_ = *received;
    }
    // Advanced before the checks, so every continue below moves past the dropped datagram.
    const std::size_t i = batch_pos_++;
    const std::size_t len = rx_lengths_[i];
    // A datagram cut to the buffer's size was longer than any we accept.
    if (len > transport::kMaxDatagramBytes) continue;
    const std::span<std::uint8_t> datagram = rx_buffers_[i].first(len);

    std::span<const std::uint8_t> plaintext = datagram;
    if (crypto_) {
      // Guards the 8-byte read and the subspan below.
      if (len < packet::kSeqBytes) continue;
      // Opened where it was received: the receive buffer holds the plaintext.
      auto opened = crypto_->open_in_place(read_be64(datagram.data()), datagram.subspan(packet::kSeqBytes));
      if (!opened) continue;
      plaintext = *opened;
    }
    // Counted only after opening, so dropped datagrams do not show up here.
    SessionStats::add(stats_->datagrams_received, 1);
    SessionStats::add(stats_->bytes_received, plaintext.size());
    if (auto frame = reassembler_.ingest(plaintext, *fec_, *stats_)) {
      SessionStats::add(stats_->frames_completed, 1);
      return std::move(*frame);
    }
  }
}

}  // namespace lumivar::core::session
