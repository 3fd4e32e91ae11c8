#pragma once
// Files the shards of each datagram into blocks, rebuilds blocks through the
// session's FEC codec and hands out frames once every block is in. A window
// of the 16 frame indices behind the newest bounds what it holds.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/fec/fec_codec.h"
#include "core/session/encoded_frame.h"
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

  explicit Reassembler(ReassemblerLimits limits) : limits_(limits) {}

  // Takes one datagram plaintext (shard header and payload). Returns the frame
  // this shard completes, if any. Refusals are counted in `stats`, never
  // reported.
  std::optional<EncodedFrame> ingest(std::span<const std::uint8_t> plaintext, const fec::FecCodec& fec,
                                     SessionStats& stats);

  const ReassemblerLimits& limits() const { return limits_; }
  bool has_newest() const { return has_newest_; }
  std::uint32_t newest() const { return newest_; }
  bool is_partial(std::uint32_t frame_index) const { return partial_.contains(frame_index); }
  bool is_completed(std::uint32_t frame_index) const { return completed_.contains(frame_index); }
  std::size_t partial_count() const { return partial_.size(); }
  std::size_t completed_count() const { return completed_.size(); }
  // Shard payload bytes held in blocks not yet rebuilt plus rebuilt blocks of
  // partial frames: what the window bounds.
  std::size_t held_bytes() const;

 private:
  struct BlockAssembly {
    std::vector<fec::ShardSlot> shards;
    std::size_t data_shards = 0;
    std::size_t recovery_shards = 0;
    std::size_t shard_len = 0;
    std::size_t received = 0;
    bool done = false;  // a rebuild was attempted
  };

  struct FrameAssembly {
    std::unordered_map<std::uint16_t, BlockAssembly> blocks;  // not yet rebuilt
    std::uint64_t frame_len = 0;
    std::uint64_t block_count = 0;
    std::uint64_t capture_time_ns = 0;
    std::uint32_t flags = 0;
    std::map<std::uint16_t, std::vector<std::uint8_t>> completed;  // rebuilt blocks in order
  };

  ReassemblerLimits limits_;
  bool has_newest_ = false;
  std::uint32_t newest_ = 0;
  std::unordered_map<std::uint32_t, FrameAssembly> partial_;
  std::unordered_set<std::uint32_t> completed_;
};

}  // namespace lumivar::core::session
