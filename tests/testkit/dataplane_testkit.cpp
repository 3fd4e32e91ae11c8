/*
 * Builds random frames, cuts them into shards and applies faults that a seed decides. The two drop
 * methods group shards by block with the header of each datagram, choose victims at random and
 * remove them by index. ShardScript draws from one engine, so the order of its calls is part of
 * the script: an added draw changes the ones that follow.
 */
#include "tests/testkit/dataplane_testkit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace lumivar::testkit {
namespace {

// Shards grouped by block, as indices into the list.
std::map<std::uint16_t, std::vector<std::size_t>> by_block(const std::vector<Datagram>& shards) {
  std::map<std::uint16_t, std::vector<std::size_t>> blocks;
  for (std::size_t i = 0; i < shards.size(); ++i) blocks[header_of(shards[i]).block_index].push_back(i);
  return blocks;
}

void erase_indices(std::vector<Datagram>& shards, std::vector<std::size_t> drop) {
  // Erasing from the highest index down keeps the remaining indices valid: with 2 and 5, erasing 2
  // first would move shard 5 to 4.
  std::ranges::sort(drop, std::greater<>());
  for (std::size_t i : drop) shards.erase(shards.begin() + static_cast<std::ptrdiff_t>(i));
}

}  // namespace

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

core::session::ShardHeader header_of(const Datagram& d) {
  auto h = core::session::ShardHeader::parse(d);
  if (!h) {
    std::fputs("testkit: datagram without a shard header\n", stderr);
    std::abort();
  }
  return *h;
}

std::vector<Datagram> slice(std::span<const std::uint8_t> frame, const core::session::FrameMeta& meta,
                            const core::session::SliceParams& params, const core::fec::FecCodec& fec) {
  auto shards = core::session::slice_frame(frame, meta, params, fec);
  if (!shards) {
    std::fprintf(stderr, "testkit: slice_frame refused: %s\n", shards.error().debug().c_str());
    std::abort();
  }
  return std::move(*shards);
}

std::size_t ShardScript::uniform(std::size_t lo, std::size_t hi) {
  return std::uniform_int_distribution<std::size_t>(lo, hi)(rng_);
}

bool ShardScript::chance(double p) { return std::bernoulli_distribution(p)(rng_); }

void ShardScript::shuffle(std::vector<Datagram>& shards) { std::ranges::shuffle(shards, rng_); }

void ShardScript::duplicate(std::vector<Datagram>& shards, double p) {
  // The count is fixed before the loop, so appended copies are not duplicated again.
  const std::size_t n = shards.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (chance(p)) shards.push_back(shards[i]);
  }
}

std::size_t ShardScript::drop_recoverable(std::vector<Datagram>& shards) {
  std::vector<std::size_t> drop;
  for (auto& [block, members] : by_block(shards)) {
    const std::size_t recovery = header_of(shards[members.front()]).recovery_shards;
    std::ranges::shuffle(members, rng_);
    // With 3 recovery shards and 10 members this drops 0 to 3, and 7 or more are left.
    const std::size_t n = uniform(0, std::min(recovery, members.size()));
    drop.insert(drop.end(), members.begin(), members.begin() + static_cast<std::ptrdiff_t>(n));
  }
  const std::size_t dropped = drop.size();
  erase_indices(shards, std::move(drop));
  return dropped;
}

void ShardScript::drop_unrecoverable(std::vector<Datagram>& shards) {
  auto blocks = by_block(shards);
  auto it = blocks.begin();
  // The list must hold at least one shard, as 0 - 1 would wrap around.
  std::advance(it, static_cast<std::ptrdiff_t>(uniform(0, blocks.size() - 1)));
  auto& members = it->second;
  const std::size_t recovery = header_of(shards[members.front()]).recovery_shards;
  std::ranges::shuffle(members, rng_);
  // With 3 recovery shards in a block of 10, 4 go and 6 are left where 7 are needed. Copies from
  // duplicate() would upset this count, as a surviving copy replaces a dropped shard.
  members.resize(std::min(members.size(), recovery + 1));
  erase_indices(shards, std::move(members));
}

}  // namespace lumivar::testkit
