// Feeds a sequence of datagram plaintexts to one reassembler and checks that
// what it holds stays inside its window and that what it hands out fits the
// frame's header.
//
// Input: one byte choosing the limits, then records of
//   control (1 byte), n (1 byte), 40 header bytes, n payload bytes
// with missing bytes read as zero. Control bit 0 sets the marker and
// payload_len to valid values so that most records get past the first
// checks; bit 1 cuts the plaintext to n bytes in all.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/reed_solomon/gf8_codec.h"
#include "core/session/reassembler.h"
#include "core/session/shard_header.h"

namespace {

using lumivar::core::session::ReassemblerLimits;

constexpr std::array<ReassemblerLimits, 3> kLimits{{
    {.shard_payload = 16, .max_data_per_block = 4, .max_block_shards = 8, .max_blocks = 8, .max_frame_bytes = 4096},
    {.shard_payload = 2, .max_data_per_block = 1, .max_block_shards = 1, .max_blocks = 1, .max_frame_bytes = 2},
    // Blocks of more than 256 shards pass these limits and fail in the coder.
    {.shard_payload = 8, .max_data_per_block = 255, .max_block_shards = 300, .max_blocks = 2,
     .max_frame_bytes = 100000},
}};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz_reassembler: %s\n", what);
    std::abort();
  }
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
  bool done() const { return at_ >= data_.size(); }
  std::uint8_t byte() { return at_ < data_.size() ? data_[at_++] : 0; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumivar::core;
  Reader in({data, size});
  const ReassemblerLimits& limits = kLimits[in.byte() % kLimits.size()];
  session::Reassembler r(limits);
  const reed_solomon::Gf8Codec codec;
  session::SessionStats stats;
  const std::size_t per_frame = limits.max_blocks * limits.max_block_shards * limits.shard_payload;

  while (!in.done()) {
    const std::uint8_t control = in.byte();
    const std::size_t n = in.byte();
    std::vector<std::uint8_t> plaintext(session::kShardHeaderBytes + n);
    for (auto& b : plaintext) b = in.byte();
    if (control & 1) {
      plaintext[34] = static_cast<std::uint8_t>(limits.shard_payload);
      plaintext[35] = static_cast<std::uint8_t>(limits.shard_payload >> 8);
      plaintext[36] = session::kShardMarker;
    }
    if (control & 2) plaintext.resize(n);

    const auto header = session::ShardHeader::parse(plaintext);
    const auto frame = r.ingest(plaintext, codec, stats);
    if (frame) {
      check(header.has_value(), "a frame from a shard without a header");
      check(frame->data.size() <= limits.max_frame_bytes, "a frame longer than the limit");
      check(r.is_completed(frame->frame_index), "a delivered frame not marked delivered");
      check(!r.is_partial(frame->frame_index), "a delivered frame still partial");
    }
    check(r.partial_count() <= session::Reassembler::kWindow + 1, "too many partial frames");
    check(r.completed_count() <= session::Reassembler::kWindow + 1, "too many delivered frames remembered");
    check(r.held_bytes() <= (session::Reassembler::kWindow + 1) * per_frame, "held bytes beyond the window");
  }
  return 0;
}
