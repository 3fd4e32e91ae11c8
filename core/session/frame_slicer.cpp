/*
 * Turns one encoded frame into datagram plaintexts. slice_frame first checks that the sizes and
 * counts fit their header fields, then goes block by block: it copies frame bytes into zero-filled
 * shards, has the codec make the parity and emits a header plus payload for each shard. Nothing is
 * kept between calls, and a failure in a later block discards the datagrams already built.
 */
#include "core/session/frame_slicer.h"

#include <algorithm>
#include <limits>

#include "core/session/shard_header.h"

namespace lumivar::core::session {

std::size_t recovery_for(std::size_t data_shards, std::size_t recovery_percent) {
  // Adding 99 before dividing rounds up: 10 shards at 25 percent give (250 + 99) / 100 = 3, while
  // 0 percent gives 0.
  return (data_shards * recovery_percent + 99) / 100;
}

Result<std::vector<std::vector<std::uint8_t>>> slice_frame(std::span<const std::uint8_t> frame,
                                                           const FrameMeta& meta, const SliceParams& params,
                                                           const fec::FecCodec& fec) {
  constexpr std::size_t kU16 = std::numeric_limits<std::uint16_t>::max();
  // Zero would divide by zero below; more than 65535 would be truncated in the 16-bit payload_len.
  if (params.shard_payload == 0 || params.shard_payload > kU16) return fail(CoreError::invalid_arg("shard_payload"));
  if (params.max_data_per_block == 0 || params.max_data_per_block > kU16) {
    return fail(CoreError::invalid_arg("max_data_per_block"));
  }
  if (frame.size() > std::numeric_limits<std::uint32_t>::max()) return fail(CoreError::invalid_arg("frame_len"));
  // An empty frame still yields one shard. 2500 bytes at 1000 per shard and 2 shards per block
  // make 3 shards in 2 blocks.
  const std::size_t data_total = std::max<std::size_t>(1, (frame.size() + params.shard_payload - 1) / params.shard_payload);
  const std::size_t block_count = (data_total + params.max_data_per_block - 1) / params.max_data_per_block;
  if (block_count > kU16) return fail(CoreError::invalid_arg("block_count"));

  std::vector<std::vector<std::uint8_t>> out;
  for (std::size_t b = 0; b < block_count; ++b) {
    const std::size_t first = b * params.max_data_per_block;
    const std::size_t data = std::min(params.max_data_per_block, data_total - first);
    const std::size_t recovery = recovery_for(data, params.recovery_percent);
    // Data and recovery shards share one 16-bit index range, so their sum is what must fit.
    if (data + recovery > kU16) return fail(CoreError::invalid_arg("recovery_percent"));

    std::vector<fec::Shard> shards(data, fec::Shard(params.shard_payload, 0));
    for (std::size_t i = 0; i < data; ++i) {
      const std::size_t at = (first + i) * params.shard_payload;
      // Reached only for an empty frame, whose single shard stays all zeros.
      if (at >= frame.size()) break;
      const std::size_t n = std::min(params.shard_payload, frame.size() - at);
      std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(at), n, shards[i].begin());
    }
    auto parity = fec.encode(shards, recovery);
    if (!parity) return fail(CoreError::fec(parity.error()));

    ShardHeader h;
    h.capture_time_ns = meta.capture_time_ns;
    h.frame_index = meta.frame_index;
    h.frame_len = static_cast<std::uint32_t>(frame.size());
    h.flags = meta.flags;
    h.block_index = static_cast<std::uint16_t>(b);
    h.block_count = static_cast<std::uint16_t>(block_count);
    h.data_shards = static_cast<std::uint16_t>(data);
    h.recovery_shards = static_cast<std::uint16_t>(recovery);
    h.payload_len = static_cast<std::uint16_t>(params.shard_payload);
    // The header is shared by the whole block; only shard_index changes from one shard to the
    // next.
    auto emit = [&](std::size_t index, const fec::Shard& shard) {
      h.shard_index = static_cast<std::uint16_t>(index);
      const auto head = h.encode();
      std::vector<std::uint8_t> datagram;
      datagram.reserve(head.size() + shard.size());
      datagram.insert(datagram.end(), head.begin(), head.end());
      datagram.insert(datagram.end(), shard.begin(), shard.end());
      out.push_back(std::move(datagram));
    };
    for (std::size_t i = 0; i < data; ++i) emit(i, shards[i]);
    // Recovery indices continue after the data, which is how the reassembler tells the two kinds
    // apart.
    for (std::size_t i = 0; i < parity->size(); ++i) emit(data + i, (*parity)[i]);
  }
  return out;
}

}  // namespace lumivar::core::session
