#include "core/session/reassembler.h"

#include <algorithm>

#include "core/session/shard_header.h"

namespace lumivar::core::session {
namespace {

// How far `index` lies behind `newest`, modulo 2^32.
std::uint32_t distance_behind(std::uint32_t newest, std::uint32_t index) { return newest - index; }

bool is_at_or_after(std::uint32_t index, std::uint32_t newest) {
  return static_cast<std::int32_t>(index - newest) >= 0;
}

}  // namespace

std::optional<EncodedFrame> Reassembler::ingest(std::span<const std::uint8_t> plaintext, const fec::FecCodec& fec,
                                                SessionStats& stats) {
  auto refuse = [&stats]() -> std::optional<EncodedFrame> {
    SessionStats::add(stats.shards_rejected, 1);
    return std::nullopt;
  };

  const auto header = ShardHeader::parse(plaintext);
  if (!header) return refuse();
  const ShardHeader& h = *header;
  if (h.marker != kShardMarker || h.payload_len != limits_.shard_payload) return refuse();
  if (plaintext.size() < kShardHeaderBytes + limits_.shard_payload) return refuse();
  if (h.data_shards < 1 || h.data_shards > limits_.max_data_per_block) return refuse();
  const std::size_t block_shards = std::size_t{h.data_shards} + h.recovery_shards;
  if (block_shards < 1 || block_shards > limits_.max_block_shards) return refuse();
  if (h.shard_index >= block_shards) return refuse();
  if (h.block_count < 1 || h.block_count > limits_.max_blocks) return refuse();
  if (h.block_index >= h.block_count) return refuse();
  if (h.frame_len > limits_.max_frame_bytes) return refuse();
  // The one copy of the payload; it is moved from here on.
  fec::Shard payload(plaintext.begin() + kShardHeaderBytes,
                     plaintext.begin() + static_cast<std::ptrdiff_t>(kShardHeaderBytes + limits_.shard_payload));

  if (!has_newest_ || is_at_or_after(h.frame_index, newest_)) newest_ = h.frame_index;
  has_newest_ = true;

  const auto evicted =
      std::erase_if(partial_, [this](const auto& entry) { return distance_behind(newest_, entry.first) > kWindow; });
  if (evicted > 0) SessionStats::add(stats.frames_dropped, evicted);
  std::erase_if(completed_, [this](std::uint32_t k) { return distance_behind(newest_, k) > kWindow; });

  // Distance taken unsigned: an index exactly 2^31 away is neither newer nor
  // within the window, and must not slip into `partial` behind the eviction.
  if (completed_.contains(h.frame_index) || distance_behind(newest_, h.frame_index) > kWindow) return refuse();

  auto [frame_it, new_frame] = partial_.try_emplace(h.frame_index);
  FrameAssembly& frame = frame_it->second;
  if (new_frame) {
    frame.frame_len = h.frame_len;
    frame.block_count = h.block_count;
    frame.capture_time_ns = h.capture_time_ns;
    frame.flags = h.flags;
  } else if (frame.block_count != h.block_count || frame.frame_len != h.frame_len) {
    return refuse();
  }

  if (frame.completed.contains(h.block_index)) return std::nullopt;

  auto [block_it, new_block] = frame.blocks.try_emplace(h.block_index);
  BlockAssembly& block = block_it->second;
  if (new_block) {
    block.shards.resize(block_shards);
    block.data_shards = h.data_shards;
    block.recovery_shards = h.recovery_shards;
    block.shard_len = h.payload_len;
  } else if (block.data_shards != h.data_shards || block.recovery_shards != h.recovery_shards ||
             block.shard_len != h.payload_len) {
    return refuse();
  }

  auto& slot = block.shards[h.shard_index];
  if (slot) return std::nullopt;  // a duplicate
  slot = std::move(payload);
  ++block.received;

  if (!block.done && block.received >= block.data_shards) {
    block.done = true;
    const auto present = static_cast<std::size_t>(
        std::count_if(block.shards.begin(), block.shards.begin() + static_cast<std::ptrdiff_t>(block.data_shards),
                      [](const fec::ShardSlot& s) { return s.has_value(); }));
    auto rebuilt = fec.reconstruct(block.data_shards, block.recovery_shards, block.shards);
    if (!rebuilt) return refuse();  // the frame can no longer complete; eviction counts it
    SessionStats::add(stats.shards_recovered, block.data_shards - present);
    std::size_t bytes_len = 0;
    for (const auto& s : *rebuilt) bytes_len += s.size();
    std::vector<std::uint8_t> bytes;
    bytes.reserve(bytes_len);
    for (const auto& s : *rebuilt) bytes.insert(bytes.end(), s.begin(), s.end());
    frame.completed.emplace(h.block_index, std::move(bytes));
    frame.blocks.erase(block_it);
  }

  if (frame.completed.size() != frame.block_count) return std::nullopt;

  std::size_t total = 0;
  for (const auto& [index, bytes] : frame.completed) total += bytes.size();
  const std::size_t frame_bytes = std::min<std::size_t>(total, frame.frame_len);
  EncodedFrame out;
  out.data.reserve(frame_bytes);
  for (const auto& [index, bytes] : frame.completed) {
    const std::size_t take = std::min(bytes.size(), frame_bytes - out.data.size());
    out.data.insert(out.data.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    if (out.data.size() == frame_bytes) break;
  }
  out.capture_time_ns = frame.capture_time_ns;
  out.frame_index = h.frame_index;
  out.flags = frame.flags;
  partial_.erase(frame_it);
  completed_.insert(h.frame_index);
  return out;
}

std::size_t Reassembler::held_bytes() const {
  std::size_t total = 0;
  for (const auto& [index, frame] : partial_) {
    for (const auto& [b, block] : frame.blocks) {
      for (const auto& s : block.shards) total += s ? s->size() : 0;
    }
    for (const auto& [b, bytes] : frame.completed) total += bytes.size();
  }
  return total;
}

}  // namespace lumivar::core::session
