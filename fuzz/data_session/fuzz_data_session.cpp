// Arbitrary datagrams through a data session, encrypted or plain, over either
// FEC scheme: poll_frame never fails on them, never hands out more than the
// configuration allows, and its counters agree with what it returned.
//
// Input: a configuration byte, then records of [kind][length u16 LE][bytes].
// A record is sent as it stands, sealed for the session first, or used as
// the seed of a genuine frame that is sliced, partly lost and sent shuffled,
// so the fuzzer reaches reassembly and FEC rebuilds as well as the refusals.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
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
      std::memcpy(buffers[i].data(), d.data(), len);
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

constexpr std::uint64_t kPayloads[] = {2, 16, 64, 1984};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const std::uint8_t shape = in.byte();
  session::SessionConfig config;
  config.session_key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  config.encrypt = (shape & 1) != 0;
  config.fec_scheme = (shape & 2) != 0 ? session::FecScheme::Gf16 : session::FecScheme::Gf8;
  config.shard_payload = kPayloads[(shape >> 2) & 3];
  config.max_data_per_block = static_cast<std::uint16_t>(1 + ((shape >> 4) & 7) * 4);
  config.recovery_percent = static_cast<std::uint8_t>((shape >> 7) != 0 ? 50 : 25);
  config.max_frame_bytes = 1 << 20;
  config.session_id = 0x01020304;
  config.reserved_flag = 1;

  auto socket = std::make_unique<ScriptedSocket>();
  ScriptedSocket* wire = socket.get();
  auto made = session::DataSession::create(config, std::move(socket));
  if (!made) return 0;  // e.g. too many blocks for the smallest payload
  session::DataSession& session = *made;

  lumivar::testhost::HostSealer sealer(config.session_key, config.session_id);
  const reed_solomon::Gf8Codec gf8;
  const fec::Gf16Codec gf16;
  const fec::FecCodec& codec = config.fec_scheme == session::FecScheme::Gf16 ? static_cast<const fec::FecCodec&>(gf16)
                                                                              : static_cast<const fec::FecCodec&>(gf8);
  std::uint64_t seq = 0;
  std::size_t fed = 0;
  std::size_t fed_bytes = 0;
  std::uint64_t frames_out = 0;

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
    }
  };

  while (!in.empty()) {
    const std::uint8_t kind = in.byte();
    const std::uint16_t len = in.u16();
    Bytes bytes = in.take(len);
    switch (kind % 3) {
      case 0: enqueue(std::move(bytes), false); break;
      case 1: enqueue(std::move(bytes), true); break;
      default: {
        // A genuine frame: index and loss pattern from the record's head.
        Reader head(bytes.data(), bytes.size());
        const std::uint32_t index = head.byte() % 40;
        const std::uint8_t loss = head.byte();
        const Bytes frame = head.take(bytes.size());
        auto shards = session::slice_frame(frame, {.frame_index = index, .capture_time_ns = index, .flags = 0},
                                           {.shard_payload = config.shard_payload,
                                            .max_data_per_block = config.max_data_per_block,
                                            .recovery_percent = config.recovery_percent},
                                           codec);
        if (!shards) break;
        std::minstd_rand rng(loss);
        std::shuffle(shards->begin(), shards->end(), rng);
        for (std::size_t i = 0; i < shards->size(); ++i) {
          if (((loss >> (i % 8)) & 1) != 0 && i % 3 == 0) continue;
          enqueue(std::move((*shards)[i]), true);
        }
        break;
      }
    }
    if ((kind & 0x80) != 0) poll_all();
  }
  poll_all();

  const session::SessionStats& s = session.stats();
  require(s.frames_completed.load() == frames_out);
  require(s.datagrams_received.load() <= fed);
  require(s.bytes_received.load() <= fed_bytes);
  require(s.shards_recovered.load() <= s.datagrams_received.load() * config.max_data_per_block);
  return 0;
}
