// Arbitrary datagrams through a data session whose layout the input chooses
// as a Welcome would (scheme, encryption, shard payload, data shards per
// block up to the scheme's ceiling, recovery percent), limited to what
// DataSession::create accepts: poll_frame never fails on them, never hands
// out more than the configuration allows, and its counters agree with what
// it returned. Genuine frames alone must come back, byte for byte, whenever
// their losses stay within the recovery shards.
//
// Input: the layout (flags: encrypt, GF(2^16); recovery percent; data
// shards per block u16 LE; shard payload u16 LE; frame-size shift), then
// records of [kind][length u16 LE][bytes]. A record is sent as it stands, sealed for the
// session first, or used as the seed of a genuine frame that is sliced,
// partly lost, partly repeated and sent shuffled, so the fuzzer reaches
// reassembly and FEC rebuilds of blocks of any size as well as the refusals.
// A budget of datagrams and frame bytes keeps each input quick.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <vector>

#include "core/fec/gf16_codec.h"
#include "core/reed_solomon/gf8_codec.h"
#include "core/session/data_session.h"
#include "core/session/frame_slicer.h"
#include "testhost/seal/host_seal.h"

using namespace lumivar::core;
using Bytes = std::vector<std::uint8_t>;

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Hands out queued datagrams as the kernel would: cut to the buffer.
class ScriptedSocket final : public transport::DatagramSocket {
 public:
  std::deque<Bytes> pending;

  Result<bool> send(transport::Datagram) override { return true; }
  Result<std::size_t> send_batch(std::span<const transport::Datagram> d) override { return d.size(); }
  Result<std::size_t> send_batch_gso(std::span<const transport::Datagram> d) override { return d.size(); }
  Result<std::optional<Bytes>> recv() override { return std::optional<Bytes>{}; }
  Result<std::size_t> recv_batch(std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> lengths) override {
    const std::size_t n = std::min({buffers.size(), lengths.size(), pending.size()});
    for (std::size_t i = 0; i < n; ++i) {
      const Bytes& d = pending.front();
      const std::size_t len = std::min(d.size(), buffers[i].size());
      if (len > 0) std::memcpy(buffers[i].data(), d.data(), len);  // an empty datagram has no data()
      lengths[i] = len;
      pending.pop_front();
    }
    return n;
  }
};

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ == end_; }
  std::uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
  Bytes take(std::size_t n) {
    n = std::min<std::size_t>(n, static_cast<std::size_t>(end_ - p_));
    Bytes out(p_, p_ + n);
    p_ += n;
    return out;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

// Built twice: as fuzz_data_session, hostile datagrams among genuine frames
// in small amounts, so that many inputs run; and as fuzz_session_layouts
// (LUMIVAR_FUZZ_GENUINE_ONLY), genuine frames only, enough of them to fill
// blocks of thousands of shards, each frame checked byte for byte.
#ifdef LUMIVAR_FUZZ_GENUINE_ONLY
constexpr bool kGenuineOnly = true;
constexpr std::size_t kDatagramBudget = 4096;
constexpr std::size_t kFrameByteBudget = std::size_t{128} << 10;
#else
constexpr bool kGenuineOnly = false;
constexpr std::size_t kDatagramBudget = 512;
constexpr std::size_t kFrameByteBudget = std::size_t{16} << 10;
#endif
constexpr std::uint64_t kSessionMaxFrameBytes = std::uint64_t{64} << 20;

// The layout from the input's head, mapped into what DataSession::create
// accepts: a refused layout would stop the input before any datagram.
session::SessionConfig layout_from(Reader& in) {
  const std::uint8_t flags = in.byte();
  const std::uint8_t percent = in.byte();
  const std::uint16_t data_raw = in.u16();
  const std::uint16_t payload_raw = in.u16();
  const std::uint8_t frame_shift = in.byte();

  session::SessionConfig config;
  config.session_key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  config.encrypt = (flags & 1) != 0;
  config.fec_scheme = (flags & 2) != 0 ? session::FecScheme::Gf16 : session::FecScheme::Gf8;
  config.session_id = 0x01020304;
  config.reserved_flag = 1;
  config.recovery_percent = percent;
  config.shard_payload = 2 * (1 + payload_raw % (session::kMaxShardPayload / 2));

  // The most data shards per block whose recovery still fits the ceiling.
  const std::size_t ceiling = session::shard_ceiling(config.fec_scheme);
  std::size_t most = ceiling * 100 / (100 + std::size_t{percent});
  while (most > 1 && session::max_block_shards(static_cast<std::uint16_t>(most), percent) > ceiling) --most;
  config.max_data_per_block = static_cast<std::uint16_t>(1 + data_raw % most);

  // The session's 64 MiB unless the layout allows fewer blocks of shards;
  // the shift lets frames meet a smaller limit too.
  const std::uint64_t most_bytes = config.shard_payload * config.max_data_per_block * 65535;
  config.max_frame_bytes = std::max<std::uint64_t>(1, std::min(kSessionMaxFrameBytes, most_bytes) >> (frame_shift % 24));
  return config;
}

struct SentFrame {
  Bytes data;
  bool recoverable = false;  // within limits, and every block lost no more than its recovery shards
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const session::SessionConfig config = layout_from(in);

  auto socket = std::make_unique<ScriptedSocket>();
  ScriptedSocket* wire = socket.get();
  auto made = session::DataSession::create(config, std::move(socket));
  require(made.has_value());
  session::DataSession& session = *made;

  lumivar::testhost::HostSealer sealer(config.session_key, config.session_id);
  const reed_solomon::Gf8Codec gf8;
  const fec::Gf16Codec gf16;
  const fec::FecCodec& codec = config.fec_scheme == session::FecScheme::Gf16 ? static_cast<const fec::FecCodec&>(gf16)
                                                                              : static_cast<const fec::FecCodec&>(gf8);
  const session::SliceParams slicing{.shard_payload = config.shard_payload,
                                     .max_data_per_block = config.max_data_per_block,
                                     .recovery_percent = config.recovery_percent};
  std::uint64_t seq = 0;
  std::size_t fed = 0;
  std::size_t fed_bytes = 0;
  std::size_t frame_bytes = 0;
  std::uint64_t frames_out = 0;
  std::uint32_t next_index = 0;
  std::map<std::uint32_t, SentFrame> sent;
  std::map<std::uint32_t, Bytes> received;

  auto enqueue = [&](Bytes d, bool seal) {
    if (seal && config.encrypt) d = sealer.seal(seq++, d);
    fed_bytes += d.size();
    ++fed;
    wire->pending.push_back(std::move(d));
  };
  auto poll_all = [&] {
    for (;;) {
      auto r = session.poll_frame();
      if (!r) {
        require(r.error() == CoreError::no_frame());
        return;
      }
      ++frames_out;
      require(r->data.size() <= config.max_frame_bytes);
      if (kGenuineOnly) {
        // Each index is sent once and completes at most once.
        require(received.emplace(r->frame_index, std::move(r->data)).second);
      }
    }
  };
  // A genuine frame: size, losses and order from the record's head, its
  // bytes the record's rest repeated.
  auto send_frame = [&](const Bytes& record) {
    Reader head(record.data(), record.size());
    const std::size_t length = std::min<std::size_t>(head.u16() * (1 + (head.byte() & 31)), kFrameByteBudget);
    const std::uint8_t loss = head.byte();
    const std::uint8_t order = head.byte();
    const Bytes pattern = head.take(record.size());
    // The pattern doubled out to the length (copies, not a loop per byte,
    // keep big frames cheap), then each shard's number at its start so that
    // shards put in the wrong place cannot go unnoticed.
    Bytes frame(length);
    const Bytes seed = pattern.empty() ? Bytes{0x5A} : pattern;
    std::copy_n(seed.begin(), std::min(seed.size(), length), frame.begin());
    for (std::size_t filled = std::min(seed.size(), length); filled < length; filled *= 2) {
      std::copy_n(frame.begin(), std::min(filled, length - filled), frame.begin() + static_cast<std::ptrdiff_t>(filled));
    }
    for (std::size_t at = 0, n = 0; at < length; at += slicing.shard_payload, ++n) {
      for (std::size_t b = 0; b < 4 && at + b < length; ++b) frame[at + b] = static_cast<std::uint8_t>(n >> (8 * b));
    }

    // Blocks as the slicer cuts them, to stay within budget and to know
    // which losses the recovery shards cover.
    const std::size_t data_total = std::max<std::size_t>(1, (length + slicing.shard_payload - 1) / slicing.shard_payload);
    std::vector<std::pair<std::size_t, std::size_t>> blocks;  // data, recovery
    std::size_t shard_total = 0;
    for (std::size_t first = 0; first < data_total; first += slicing.max_data_per_block) {
      const std::size_t d = std::min(slicing.max_data_per_block, data_total - first);
      blocks.emplace_back(d, session::recovery_for(d, slicing.recovery_percent));
      shard_total += d + blocks.back().second;
    }
    if (fed + shard_total > kDatagramBudget || frame_bytes + length > kFrameByteBudget) return;
    frame_bytes += length;

    const std::uint32_t index = next_index++;
    auto shards = session::slice_frame(frame, {.frame_index = index, .capture_time_ns = index, .flags = 0}, slicing, codec);
    if (!shards) return;  // counts the codec cannot code
    require(shards->size() == shard_total);

    // Per block: a light loss stays within its recovery shards, a heavy
    // one (top bit) may not. A few shards are sent twice.
    std::minstd_rand rng(static_cast<unsigned>(loss) << 8 | order);
    std::vector<std::size_t> keep;
    bool recoverable = frame.size() <= config.max_frame_bytes;
    std::size_t at = 0;
    for (const auto& [d, r] : blocks) {
      const std::size_t shards_in_block = d + r;
      const std::size_t most = (loss & 0x80) != 0 ? shards_in_block : r;
      const std::size_t lose = most == 0 ? 0 : (loss & 0x7F) % (most + 1);
      if (lose > r) recoverable = false;
      std::vector<std::size_t> block(shards_in_block);
      for (std::size_t i = 0; i < shards_in_block; ++i) block[i] = at + i;
      std::shuffle(block.begin(), block.end(), rng);
      keep.insert(keep.end(), block.begin() + static_cast<std::ptrdiff_t>(lose), block.end());
      at += shards_in_block;
    }
    if ((order & 1) != 0) std::shuffle(keep.begin(), keep.end(), rng);
    for (std::size_t i = 0; i < keep.size(); ++i) {
      enqueue((*shards)[keep[i]], true);
      if ((order & 2) != 0 && i % 5 == 0) enqueue((*shards)[keep[i]], true);
    }
    sent[index] = SentFrame{std::move(frame), recoverable};
  };

  while (!in.empty()) {
    const std::uint8_t kind = in.byte();
    const std::uint16_t len = in.u16();
    Bytes bytes = in.take(len);
    switch (kGenuineOnly ? 2 : kind % 3) {
      case 0: enqueue(std::move(bytes), false); break;
      case 1: enqueue(std::move(bytes), true); break;
      default: send_frame(bytes); break;
    }
    if ((kind & 0x80) != 0) poll_all();
  }
  poll_all();

  const session::SessionStats& s = session.stats();
  require(s.frames_completed.load() == frames_out);
  require(s.datagrams_received.load() <= fed);
  require(s.bytes_received.load() <= fed_bytes);
  require(s.shards_recovered.load() <= s.datagrams_received.load() * config.max_data_per_block);
  if (kGenuineOnly) {
    for (const auto& [index, frame] : sent) {
      const auto got = received.find(index);
      if (frame.recoverable) require(got != received.end());
      if (got != received.end()) require(got->second == frame.data);
    }
    require(received.size() <= sent.size());
  }
  return 0;
}
