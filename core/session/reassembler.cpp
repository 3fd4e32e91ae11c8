#include "core/session/reassembler.h"

#include <algorithm>
#include <cstring>

#include "core/session/shard_header.h"
#include "core/support/log.h"

namespace lumivar::core::session {
namespace {

constexpr std::string_view kLog = "lumivar_core::session";

// A recovery store grows to at least this many shards at a time.
constexpr std::size_t kRecoveryGrowth = 64;

// How far `index` lies behind `newest`, modulo 2^32.
std::uint32_t distance_behind(std::uint32_t newest, std::uint32_t index) { return newest - index; }

bool is_at_or_after(std::uint32_t index, std::uint32_t newest) {
  return static_cast<std::int32_t>(index - newest) >= 0;
}

}  // namespace

Reassembler::Reassembler(ReassemblerLimits limits)
    : limits_(limits), pool_(FramePool::create(kKeptFrameBuffers)) {
  completed_.reserve(kWindow + 1);
}

Reassembler::FrameAssembly* Reassembler::find_partial(std::uint32_t frame_index) {
  // Most shards belong to the frame of the shard before them.
  if (FrameAssembly& f = partial_[last_]; f.in_use && f.frame_index == frame_index) return &f;
  for (std::size_t i = 0; i < partial_.size(); ++i) {
    if (partial_[i].in_use && partial_[i].frame_index == frame_index) {
      last_ = i;
      return &partial_[i];
    }
  }
  return nullptr;
}

const Reassembler::FrameAssembly* Reassembler::find_partial(std::uint32_t frame_index) const {
  for (const auto& f : partial_) {
    if (f.in_use && f.frame_index == frame_index) return &f;
  }
  return nullptr;
}

bool Reassembler::is_completed(std::uint32_t frame_index) const {
  return std::ranges::find(completed_, frame_index) != completed_.end();
}

std::size_t Reassembler::partial_count() const {
  return static_cast<std::size_t>(std::ranges::count_if(partial_, [](const FrameAssembly& f) { return f.in_use; }));
}

std::size_t Reassembler::held_bytes() const {
  std::size_t total = 0;
  for (const auto& f : partial_) total += f.in_use ? f.held : 0;
  return total;
}

std::size_t Reassembler::evict() {
  std::size_t evicted = 0;
  for (auto& f : partial_) {
    if (f.in_use && distance_behind(newest_, f.frame_index) > kWindow) {
      close_frame(f);
      ++evicted;
    }
  }
  std::erase_if(completed_, [this](std::uint32_t k) { return distance_behind(newest_, k) > kWindow; });
  return evicted;
}

Reassembler::FrameAssembly& Reassembler::open_frame(std::uint32_t frame_index) {
  // After eviction every partial or delivered index lies in the window of
  // kWindow + 1 indices and the new one is among them, not yet taken: a slot
  // is always free.
  auto slot = std::ranges::find_if(partial_, [](const FrameAssembly& f) { return !f.in_use; });
  if (slot == partial_.end()) log::fatal(kLog, "reassembly window overflowed");
  FrameAssembly& f = *slot;
  f.in_use = true;
  f.frame_index = frame_index;
  last_ = static_cast<std::size_t>(slot - partial_.begin());
  f.blocks_rebuilt = 0;
  f.held = 0;
  f.recovery_used = 0;
  return f;
}

void Reassembler::close_frame(FrameAssembly& frame) {
  frame.in_use = false;
  frame.bytes = FrameBytes();  // back to the pool, unless it left as a frame
  frame.recovery_used = 0;
  frame.held = 0;
}

void Reassembler::file(FrameAssembly& frame, BlockAssembly& block, std::size_t block_index, std::size_t shard_index,
                       const std::uint8_t* payload) {
  const std::size_t len = block.shard_len;
  ++block.received;
  // A block whose rebuild failed can never complete: its shards only mark
  // their slots.
  if (block.state == BlockState::Failed) {
    block.slots[shard_index] = 0;
    return;
  }
  frame.held += len;
  if (shard_index < block.data_shards) {
    std::memcpy(frame.bytes.writable_data() + block_index * block_stride() + shard_index * len, payload, len);
    block.slots[shard_index] = 0;
    return;
  }
  if (frame.recovery_used == frame.recovery_capacity) {
    const std::size_t grown = std::max({kRecoveryGrowth, 2 * frame.recovery_capacity});
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(grown * len);
    if (frame.recovery_used > 0) std::memcpy(bigger.get(), frame.recovery.get(), frame.recovery_used * len);
    frame.recovery = std::move(bigger);
    frame.recovery_capacity = grown;
  }
  std::memcpy(frame.recovery.get() + frame.recovery_used * len, payload, len);
  block.slots[shard_index] = static_cast<std::uint32_t>(frame.recovery_used++);
}

bool Reassembler::rebuild(FrameAssembly& frame, BlockAssembly& block, std::size_t block_index,
                          const fec::FecCodec& fec, SessionStats& stats) {
  const std::size_t data = block.data_shards;
  const std::size_t len = block.shard_len;
  std::uint8_t* base = frame.bytes.writable_data() + block_index * block_stride();
  present_.assign(data + block.recovery_shards, nullptr);
  targets_.resize(data);
  std::size_t have = 0;
  for (std::size_t i = 0; i < data; ++i) {
    targets_[i] = base + i * len;
    if (block.slots[i] != kEmptySlot) {
      present_[i] = base + i * len;
      ++have;
    }
  }
  for (std::size_t r = 0; r < block.recovery_shards; ++r) {
    const std::uint32_t at = block.slots[data + r];
    if (at != kEmptySlot) present_[data + r] = frame.recovery.get() + std::size_t{at} * len;
  }
  const fec::BlockShards shards{.data = data,
                                .recovery = block.recovery_shards,
                                .shard_bytes = len,
                                .shards = present_,
                                .rebuilt = targets_};
  if (!fec.rebuild_missing(shards)) {
    block.state = BlockState::Failed;
    return false;
  }
  SessionStats::add(stats.shards_recovered, data - have);
  frame.held += (data - have) * len;
  block.state = BlockState::Rebuilt;
  ++frame.blocks_rebuilt;
  return true;
}

EncodedFrame Reassembler::finish(FrameAssembly& frame) {
  const std::size_t count = static_cast<std::size_t>(frame.block_count);
  std::size_t total = 0;
  bool in_place = true;
  for (std::size_t b = 0; b < count; ++b) {
    const BlockAssembly& block = frame.blocks[b];
    total += block.data_shards * block.shard_len;
    if (b + 1 < count && block.data_shards != limits_.max_data_per_block) in_place = false;
  }
  std::uint8_t* bytes = frame.bytes.writable_data();
  if (!in_place) {
    // Blocks shorter than the rest leave gaps: move each block down behind
    // the one before it. Every block moves toward the start, so a later
    // block is never overwritten before it moved.
    std::size_t at = 0;
    for (std::size_t b = 0; b < count; ++b) {
      const std::size_t n = frame.blocks[b].data_shards * frame.blocks[b].shard_len;
      if (at != b * block_stride()) std::memmove(bytes + at, bytes + b * block_stride(), n);
      at += n;
    }
  }
  frame.bytes.set_size(std::min<std::size_t>(total, frame.frame_len));
  EncodedFrame out{std::move(frame.bytes), frame.capture_time_ns, frame.frame_index, frame.flags};
  completed_.push_back(frame.frame_index);
  close_frame(frame);
  return out;
}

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
  // The payload stays in the plaintext until it is filed: refused, repeated
  // and unneeded shards cost no copy.
  const std::uint8_t* payload = plaintext.data() + kShardHeaderBytes;

  const bool had_newest = has_newest_;
  const std::uint32_t newest_before = newest_;
  if (!has_newest_ || is_at_or_after(h.frame_index, newest_)) newest_ = h.frame_index;
  has_newest_ = true;

  // Whether an entry lies outside the window depends on `newest` alone, and
  // entries only ever join inside it: with `newest` unchanged there is
  // nothing new to evict.
  if (!had_newest || newest_ != newest_before) {
    if (const std::size_t evicted = evict(); evicted > 0) SessionStats::add(stats.frames_dropped, evicted);
  }

  // Distance taken unsigned: an index exactly 2^31 away is neither newer nor
  // within the window, and must not slip into `partial` behind the eviction.
  if (is_completed(h.frame_index) || distance_behind(newest_, h.frame_index) > kWindow) return refuse();

  FrameAssembly* found = find_partial(h.frame_index);
  if (found == nullptr) {
    FrameAssembly& f = open_frame(h.frame_index);
    f.frame_len = h.frame_len;
    f.block_count = h.block_count;
    f.capture_time_ns = h.capture_time_ns;
    f.flags = h.flags;
    if (f.blocks.size() < h.block_count) f.blocks.resize(h.block_count);
    for (std::size_t b = 0; b < h.block_count; ++b) f.blocks[b].state = BlockState::Absent;
    f.bytes = pool_->take(std::size_t{h.block_count} * block_stride());
    found = &f;
  } else if (found->block_count != h.block_count || found->frame_len != h.frame_len) {
    return refuse();
  }
  FrameAssembly& frame = *found;

  BlockAssembly& block = frame.blocks[h.block_index];
  if (block.state == BlockState::Rebuilt) return std::nullopt;

  if (block.state == BlockState::Absent) {
    block.state = BlockState::Open;
    block.data_shards = h.data_shards;
    block.recovery_shards = h.recovery_shards;
    block.shard_len = h.payload_len;
    block.received = 0;
    block.slots.assign(block_shards, kEmptySlot);
  } else if (block.data_shards != h.data_shards || block.recovery_shards != h.recovery_shards ||
             block.shard_len != h.payload_len) {
    return refuse();
  }

  if (block.slots[h.shard_index] != kEmptySlot) return std::nullopt;  // a duplicate
  file(frame, block, h.block_index, h.shard_index, payload);

  // A failed block has had its try; it stays until its frame is evicted.
  if (block.state == BlockState::Open && block.received >= block.data_shards) {
    if (!rebuild(frame, block, h.block_index, fec, stats)) return refuse();
  }

  if (frame.blocks_rebuilt != frame.block_count) return std::nullopt;
  return finish(frame);
}

}  // namespace lumivar::core::session
