#pragma once
// Frames, shards and scripted network faults for data-plane tests. Every
// choice comes from the script's seed, so a failing case can be replayed.

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "core/fec/fec_codec.h"
#include "core/session/frame_slicer.h"
#include "core/session/shard_header.h"

namespace lumivar::testkit {

using Datagram = std::vector<std::uint8_t>;

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint64_t seed);

// The header of a datagram made by slice_frame.
core::session::ShardHeader header_of(const Datagram& d);

// The shards of one frame; aborts the test binary if the slicer refuses,
// since every caller passes parameters it knows to be valid.
std::vector<Datagram> slice(std::span<const std::uint8_t> frame, const core::session::FrameMeta& meta,
                            const core::session::SliceParams& params, const core::fec::FecCodec& fec);

class ShardScript {
 public:
  explicit ShardScript(std::uint64_t seed) : rng_(seed) {}

  std::mt19937_64& rng() { return rng_; }
  std::size_t uniform(std::size_t lo, std::size_t hi);  // inclusive
  bool chance(double p);

  void shuffle(std::vector<Datagram>& shards);
  // Appends a second copy of each shard with probability p (then shuffle).
  void duplicate(std::vector<Datagram>& shards, double p);
  // The next two take the shards of one frame.
  // Drops, in every block, a random number of shards that the block's
  // recovery shards can still make up for. Returns how many were dropped.
  std::size_t drop_recoverable(std::vector<Datagram>& shards);
  // Drops one shard more than the recovery shards of one randomly chosen
  // block can make up for, so the frame cannot be rebuilt.
  void drop_unrecoverable(std::vector<Datagram>& shards);

 private:
  std::mt19937_64 rng_;
};

}  // namespace lumivar::testkit
