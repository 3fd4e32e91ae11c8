#pragma once
// The sending side of reassembly: cuts an encoded frame into blocks of data
// shards, adds each block's recovery shards and puts a shard header in front
// of every shard. The test host sends what this makes; the data-plane tests
// feed it to the reassembler.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/fec/fec_codec.h"
#include "core/support/core_error.h"

namespace lumivar::core::session {

struct SliceParams {
  std::size_t shard_payload = 0;       // bytes per shard, the session's shard_payload
  std::size_t max_data_per_block = 0;  // data shards in every block but the last
  std::size_t recovery_percent = 0;    // recovery shards per block, percent of its data shards, rounded up
};

struct FrameMeta {
  std::uint32_t frame_index = 0;
  std::uint64_t capture_time_ns = 0;
  std::uint32_t flags = 0;
};

// The recovery shards of a block of `data_shards`: ceil(data * percent / 100).
std::size_t recovery_for(std::size_t data_shards, std::size_t recovery_percent);

// One datagram plaintext (header and payload) per shard: block by block,
// each block's data shards in order and then its recovery shards. The frame
// fills ceil(len / shard_payload) data shards (at least one), the last padded
// with zeros; blocks take max_data_per_block of them, the last block the rest.
Result<std::vector<std::vector<std::uint8_t>>> slice_frame(std::span<const std::uint8_t> frame,
                                                           const FrameMeta& meta, const SliceParams& params,
                                                           const fec::FecCodec& fec);

}  // namespace lumivar::core::session
