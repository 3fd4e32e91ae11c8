#pragma once
// Files the shards of each datagram into blocks, rebuilds blocks through the
// session's FEC codec and hands out frames once every block is in. A window
// of the 16 frame indices behind the newest bounds what it holds.
//
// Each payload is copied once, after every check: a data shard straight to
// its place in the frame's buffer, a recovery shard to the frame's recovery
// store. Block b of a frame starts at b x max_data_per_block shards, which
// is where the host's blocks put it (all blocks but the last are full); a
// frame whose blocks are shorter is closed up when it completes. Rebuilt
// shards are written in place too. Frame buffers come from a pool that takes
// them back when the frame goes, and the per-frame bookkeeping is reused, so
// a steady stream allocates nothing per frame.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/fec/fec_codec.h"
#include "core/session/encoded_frame.h"
#include "core/session/frame_bytes.h"
#include "core/session/session_stats.h"

namespace lumivar::core::session {

// Fixed when the data session is made.
struct ReassemblerLimits {
  std::size_t shard_payload = 0;       // every shard's payload_len
  std::size_t max_data_per_block = 0;
  std::size_t max_block_shards = 0;    // largest data_shards + recovery_shards
  std::size_t max_blocks = 0;          // largest block_count
  std::size_t max_frame_bytes = 0;     // largest frame_len
};

class Reassembler {
 public:
  // Frames more than this many indices behind the newest are dropped.
  static constexpr std::uint32_t kWindow = 16;
  // Idle frame buffers the pool keeps for the frames to come.
  static constexpr std::size_t kKeptFrameBuffers = 8;

  explicit Reassembler(ReassemblerLimits limits);

  // Takes one datagram plaintext (shard header and payload). Returns the frame
  // this shard completes, if any. Refusals are counted in `stats`, never
  // reported.
  std::optional<EncodedFrame> ingest(std::span<const std::uint8_t> plaintext, const fec::FecCodec& fec,
                                     SessionStats& stats);

  const ReassemblerLimits& limits() const { return limits_; }
  bool has_newest() const { return has_newest_; }
  std::uint32_t newest() const { return newest_; }
  bool is_partial(std::uint32_t frame_index) const { return find_partial(frame_index) != nullptr; }
  bool is_completed(std::uint32_t frame_index) const;
  std::size_t partial_count() const;
  std::size_t completed_count() const { return completed_.size(); }
  // Shard payload bytes held by partial frames: data shards filed or
  // rebuilt and recovery shards filed. What the window bounds.
  std::size_t held_bytes() const;
  // The pool the frames' buffers come from (shared with the frames out).
  const std::shared_ptr<FramePool>& frame_pool() const { return pool_; }

 private:
  enum class BlockState : std::uint8_t { Absent, Open, Failed, Rebuilt };
  static constexpr std::uint32_t kEmptySlot = 0xFFFFFFFF;

  struct BlockAssembly {
    BlockState state = BlockState::Absent;
    std::size_t data_shards = 0;
    std::size_t recovery_shards = 0;
    std::size_t shard_len = 0;
    std::size_t received = 0;
    // Per shard: kEmptySlot, or filed (for a recovery shard, its place in
    // the frame's recovery store, in shards).
    std::vector<std::uint32_t> slots;
  };

  // A slot of the window; its vectors keep their capacity from frame to
  // frame.
  struct FrameAssembly {
    bool in_use = false;
    std::uint32_t frame_index = 0;
    std::uint64_t frame_len = 0;
    std::uint64_t block_count = 0;
    std::uint64_t capture_time_ns = 0;
    std::uint32_t flags = 0;
    std::size_t blocks_rebuilt = 0;
    std::size_t held = 0;                // see held_bytes()
    std::vector<BlockAssembly> blocks;   // the first block_count are this frame's
    FrameBytes bytes;                    // from the pool; block b at b x block_stride
    std::unique_ptr<std::uint8_t[]> recovery;  // recovery shards in arrival order
    std::size_t recovery_capacity = 0;         // in shards
    std::size_t recovery_used = 0;
  };

  FrameAssembly* find_partial(std::uint32_t frame_index);
  const FrameAssembly* find_partial(std::uint32_t frame_index) const;
  FrameAssembly& open_frame(std::uint32_t frame_index);
  void close_frame(FrameAssembly& frame);
  std::size_t evict();
  void file(FrameAssembly& frame, BlockAssembly& block, std::size_t block_index, std::size_t shard_index,
            const std::uint8_t* payload);
  bool rebuild(FrameAssembly& frame, BlockAssembly& block, std::size_t block_index, const fec::FecCodec& fec,
               SessionStats& stats);
  EncodedFrame finish(FrameAssembly& frame);
  std::size_t block_stride() const { return limits_.max_data_per_block * limits_.shard_payload; }

  ReassemblerLimits limits_;
  bool has_newest_ = false;
  std::uint32_t newest_ = 0;
  std::array<FrameAssembly, kWindow + 1> partial_;
  std::vector<std::uint32_t> completed_;  // delivered frame indices still in the window
  std::size_t last_ = 0;                   // the slot the last shard's frame is in
  std::shared_ptr<FramePool> pool_;
  // Pointer lists handed to the codec, kept between blocks.
  std::vector<const std::uint8_t*> present_;
  std::vector<std::uint8_t*> targets_;
};

}  // namespace lumivar::core::session
