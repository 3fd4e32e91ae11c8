// The data plane's receive path, measured against its limits in the same run:
//
// - opening 2048-byte datagrams: PacketCrypto::open and open_in_place beside
//   the crypto libraries' own AES-128-GCM decryption of the same bytes
//   (GnuTLS, which we use, and nettle), so the ratio is our overhead;
// - the whole receive path in memory on one core (poll_frame over a socket
//   that serves a prepared encrypted stream as the kernel would, 5 % of the
//   shards lost) beside the floor nobody can avoid: AES-GCM decryption of
//   the very same datagrams. One pass of each per iteration, so the ratio
//   holds while the shared machine's speed drifts;
// - the same stream over loopback UDP: a paced segmentation-offload sender
//   seals and sends whole frames at a set rate while the frame pump's loop
//   drains on another thread; each rate reports how many frames were lost;
// - the frame pump's idle wait: last datagram of a frame on an idle 60 fps
//   stream to poll_frame returning it, and the pump's CPU while nothing
//   arrives, waiting on the socket against today's blind 300 us sleep, and
//   the wake-up floor of any blocking wait on this machine beside them.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nettle/gcm.h>
#include <nettle/memops.h>
#include <gnutls/crypto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/paced_sender.h"
#include "bench/support/thread_cpu.h"
#include "core/client/frame_pump.h"
#include "core/packet/packet_crypto.h"
#include "core/reed_solomon/gf8_codec.h"
#include "core/session/data_session.h"
#include "core/session/frame_slicer.h"
#include "core/session/reassembler.h"
#include "core/session/shard_header.h"
#include "core/support/thread_name.h"
#include "core/transport/udp_transport.h"
#include "testhost/seal/host_seal.h"

namespace {

using namespace lumivar::core;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr packet::SessionKey kKey = {0x3c, 0x1f, 0x8a, 0x42, 0x99, 0x07, 0xe5, 0x6d,
                                     0x11, 0xb0, 0x2e, 0x73, 0xc4, 0x58, 0xfa, 0x96};
constexpr std::uint32_t kSessionId = 0x2468ACE1;
constexpr std::size_t kShardPayload = 1984;
constexpr double kLoss = 0.05;

// A stream's frames: their size and how they are cut into blocks.
struct Shape {
  const char* name;
  std::size_t frame_bytes;
  std::size_t data_per_block;
  std::size_t recovery_percent;
  std::size_t frames;  // in one pass
};

constexpr Shape kSmallFrames{"63KB_32+8", 32 * kShardPayload, 32, 25, 256};
constexpr Shape kShapes[] = {
    kSmallFrames,
    {"1MB_32+8", 1 << 20, 32, 25, 48},
    {"4MB_32+8", 4 << 20, 32, 25, 16},
    {"4MB_200+50", 4 << 20, 200, 25, 16},
};
// Frames of each pass that fill the pool before the timing starts.
constexpr std::size_t kWarmUpFrames = 3;

session::SessionConfig bench_config(const Shape& shape, bool encrypt = true) {
  session::SessionConfig c;
  c.session_key = kKey;
  c.shard_payload = kShardPayload;
  c.max_frame_bytes = 67'108'864;
  c.session_id = kSessionId;
  c.max_data_per_block = static_cast<std::uint16_t>(shape.data_per_block);
  c.recovery_percent = static_cast<std::uint8_t>(shape.recovery_percent);
  c.fec_scheme = session::FecScheme::Gf8;
  c.role = session::Role::Client;
  c.reserved_flag = 1;
  c.encrypt = encrypt;
  return c;
}

// Datagrams the network reorders among themselves: a frame's shards arrive
// in the order the host sent them (block after block) but shuffled within
// each run of this many.
constexpr std::size_t kReorderSpan = 32;

// The plaintext shards of one frame, 5 % of them lost (never more than a
// block's recovery shards, so every frame can be rebuilt), reordered.
std::vector<Bytes> frame_shards(const Shape& shape, std::uint32_t index, std::mt19937_64& rng) {
  static const reed_solomon::Gf8Codec codec;
  Bytes frame(shape.frame_bytes);
  for (std::size_t i = 0; i < frame.size(); i += 8) {
    const std::uint64_t word = rng();
    std::memcpy(frame.data() + i, &word, std::min<std::size_t>(8, frame.size() - i));
  }
  auto shards = session::slice_frame(frame, {.frame_index = index, .capture_time_ns = index, .flags = 0},
                                     {.shard_payload = kShardPayload, .max_data_per_block = shape.data_per_block,
                                      .recovery_percent = shape.recovery_percent},
                                     codec);
  std::bernoulli_distribution lose(kLoss);
  std::vector<Bytes> kept;
  std::vector<std::size_t> lost_in_block;
  for (auto& s : *shards) {
    const auto h = *session::ShardHeader::parse(s);
    if (lost_in_block.size() <= h.block_index) lost_in_block.resize(h.block_index + 1u, 0);
    if (lost_in_block[h.block_index] < h.recovery_shards && lose(rng)) {
      ++lost_in_block[h.block_index];
      continue;
    }
    kept.push_back(std::move(s));
  }
  for (std::size_t at = 0; at < kept.size(); at += kReorderSpan) {
    std::shuffle(kept.begin() + static_cast<std::ptrdiff_t>(at),
                 kept.begin() + static_cast<std::ptrdiff_t>(std::min(kept.size(), at + kReorderSpan)), rng);
  }
  return kept;
}

// A sealed stream, as the host would send it, frame after frame.
struct Stream {
  std::vector<Bytes> datagrams;
  std::vector<std::size_t> frame_start;  // first datagram of each frame
  std::size_t frames = 0;
};

Stream make_stream(const Shape& shape, bool encrypt) {
  std::mt19937_64 rng(42);
  lumivar::testhost::HostSealer sealer(kKey, kSessionId);
  Stream s;
  s.frames = shape.frames;
  std::uint64_t seq = 0;
  for (std::uint32_t f = 0; f < shape.frames; ++f) {
    s.frame_start.push_back(s.datagrams.size());
    for (auto& p : frame_shards(shape, f, rng)) s.datagrams.push_back(encrypt ? sealer.seal(seq++, p) : std::move(p));
  }
  return s;
}

std::uint64_t seq_of(const Bytes& d) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[static_cast<std::size_t>(i)];
  return v;
}

// The machine is shared: each row runs several times; the "min" row's time
// column is the best run (its rate columns are the minimum rates, not the
// best: read rates off the time).
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
void best_of_seven(benchmark::internal::Benchmark* b) {
  b->Repetitions(7)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);
}

void set_bytes(benchmark::State& state, std::size_t per_iteration) {
  state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<std::size_t>(state.iterations()) * per_iteration));
}

// ---- 1. AES-128-GCM open of one 2048-byte datagram ----

Bytes one_datagram() {
  lumivar::testhost::HostSealer sealer(kKey, kSessionId);
  Bytes plain(2048 - 24);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
  return sealer.seal(0x0102030405060708ull, plain);
}

void BM_Open2048_PacketCrypto(benchmark::State& state) {
  const Bytes d = one_datagram();
  packet::PacketCrypto crypto(kKey, kSessionId, packet::Role::Client);
  const std::span<const std::uint8_t> body = std::span(d).subspan(8);
  for (auto _ : state) {
    auto r = crypto.open(seq_of(d), body);
    benchmark::DoNotOptimize(r);
  }
  set_bytes(state, d.size());
}

// In place in a receive buffer, as poll_frame opens; the copy into the
// buffer stands for the kernel's.
void BM_Open2048_PacketCryptoInPlace(benchmark::State& state) {
  const Bytes d = one_datagram();
  packet::PacketCrypto crypto(kKey, kSessionId, packet::Role::Client);
  Bytes rx(d.size());
  for (auto _ : state) {
    std::memcpy(rx.data(), d.data(), d.size());
    auto r = crypto.open_in_place(seq_of(d), std::span(rx).subspan(8));
    benchmark::DoNotOptimize(r);
  }
  set_bytes(state, d.size());
}

void BM_Open2048_RawGnuTLS(benchmark::State& state) {
  const Bytes d = one_datagram();
  gnutls_aead_cipher_hd_t h;
  packet::SessionKey key = kKey;
  const gnutls_datum_t k{key.data(), 16};
  gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_AES_128_GCM, &k);
  const auto nonce = packet::datagram_nonce(packet::nonce_prefix(kSessionId, 0), seq_of(d));
  Bytes out(d.size());
  for (auto _ : state) {
    std::size_t out_len = out.size();
    int rc = gnutls_aead_cipher_decrypt(h, nonce.data(), nonce.size(), d.data(), 8, 16, d.data() + 8,
                                        d.size() - 8, out.data(), &out_len);
    benchmark::DoNotOptimize(rc);
    benchmark::DoNotOptimize(out.data());
  }
  gnutls_aead_cipher_deinit(h);
  set_bytes(state, d.size());
}

void BM_Open2048_RawNettle(benchmark::State& state) {
  const Bytes d = one_datagram();
  gcm_aes128_ctx ctx;
  gcm_aes128_set_key(&ctx, kKey.data());
  const auto nonce = packet::datagram_nonce(packet::nonce_prefix(kSessionId, 0), seq_of(d));
  Bytes out(d.size());
  std::uint8_t tag[16];
  for (auto _ : state) {
    gcm_aes128_set_iv(&ctx, nonce.size(), nonce.data());
    gcm_aes128_update(&ctx, 8, d.data());
    gcm_aes128_decrypt(&ctx, d.size() - 24, out.data(), d.data() + 8);
    gcm_aes128_digest(&ctx, 16, tag);
    int same = memeql_sec(tag, d.data() + d.size() - 16, 16);
    benchmark::DoNotOptimize(same);
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, d.size());
}

BENCHMARK(BM_Open2048_PacketCrypto)->Apply(best_of_seven);
BENCHMARK(BM_Open2048_PacketCryptoInPlace)->Apply(best_of_seven);
BENCHMARK(BM_Open2048_RawGnuTLS)->Apply(best_of_seven);
BENCHMARK(BM_Open2048_RawNettle)->Apply(best_of_seven);

// ---- 2. the receive path in memory against the AES-GCM floor ----

// Serves a prepared stream to a session from memory, copying each datagram
// into the receive buffer as the kernel would.
class MemorySocket final : public transport::DatagramSocket {
 public:
  explicit MemorySocket(const std::vector<Bytes>& datagrams) : datagrams_(datagrams) {}
  Result<bool> send(transport::Datagram) override { return true; }
  Result<std::size_t> send_batch(std::span<const transport::Datagram> d) override { return d.size(); }
  Result<std::size_t> send_batch_gso(std::span<const transport::Datagram> d) override { return d.size(); }
  Result<std::optional<Bytes>> recv() override { return std::optional<Bytes>{}; }
  Result<std::size_t> recv_batch(std::span<const std::span<std::uint8_t>> buffers, std::span<std::size_t> lengths) override {
    std::size_t n = 0;
    while (n < buffers.size() && n < lengths.size() && next_ < datagrams_.size()) {
      const Bytes& d = datagrams_[next_++];
      std::memcpy(buffers[n].data(), d.data(), d.size());
      lengths[n++] = d.size();
    }
    return n;
  }
  Result<bool> wait_readable(std::chrono::microseconds) override { return !exhausted(); }
  bool exhausted() const { return next_ == datagrams_.size(); }

 private:
  const std::vector<Bytes>& datagrams_;
  std::size_t next_ = 0;
};

// The passes below take datagrams [first, end) of a stream the way the
// kernel hands them over: each copied into one of kRxBatch receive buffers.
// The copy is the kernel's part of receiving; AES-GCM on the copied bytes is
// the floor of ours.
struct ReceiveRing {
  std::vector<Bytes> buffers = std::vector<Bytes>(session::kRxBatch, Bytes(transport::kRecvBufferBytes));
  std::span<std::uint8_t> put(std::size_t i, const Bytes& d) {
    Bytes& b = buffers[i % buffers.size()];
    std::memcpy(b.data(), d.data(), d.size());
    return std::span(b).first(d.size());
  }
};

// The copies alone.
double copy_pass(const Stream& s, std::size_t first, ReceiveRing& ring) {
  const auto t0 = Clock::now();
  for (std::size_t i = first; i < s.datagrams.size(); ++i) benchmark::DoNotOptimize(ring.put(i, s.datagrams[i]).data());
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The copies and AES-GCM decryption of each in place, straight through the
// library: what opening them costs at the least.
double floor_pass(const Stream& s, std::size_t first, ReceiveRing& ring, gnutls_aead_cipher_hd_t h) {
  const auto prefix = packet::nonce_prefix(kSessionId, 0);
  const auto t0 = Clock::now();
  for (std::size_t i = first; i < s.datagrams.size(); ++i) {
    const auto d = ring.put(i, s.datagrams[i]);
    const auto nonce = packet::datagram_nonce(prefix, seq_of(s.datagrams[i]));
    std::size_t out_len = d.size() - 24;
    int rc = gnutls_aead_cipher_decrypt(h, nonce.data(), nonce.size(), d.data(), 8, 16, d.data() + 8, d.size() - 8,
                                        d.data() + 8, &out_len);
    benchmark::DoNotOptimize(rc);
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// poll_frame over the whole stream on a fresh session, its socket copying
// each datagram into the receive buffers as the kernel would; the time from
// the end of the warm-up frames to the last frame. Negative when a frame was
// lost.
double poll_pass(const Shape& shape, const Stream& s, bool encrypt, long* faults = nullptr) {
  auto socket = std::make_unique<MemorySocket>(s.datagrams);
  MemorySocket* source = socket.get();
  auto session = session::DataSession::create(bench_config(shape, encrypt), std::move(socket));
  std::size_t frames = 0;
  Clock::time_point t0;
  long faults0 = 0;
  for (;;) {
    auto f = session->poll_frame();
    if (f) {
      if (++frames == kWarmUpFrames) {
        t0 = Clock::now();
        faults0 = lumivar::bench::process_minor_faults();
      }
      benchmark::DoNotOptimize(f->data.data());
      continue;
    }
    if (source->exhausted()) break;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (faults != nullptr) *faults = lumivar::bench::process_minor_faults() - faults0;
  return frames == s.frames ? seconds : -1;
}

void BM_ReceiveVsFloor(benchmark::State& state, Shape shape) {
  const Stream sealed = make_stream(shape, true);
  const Stream plain = make_stream(shape, false);
  const std::size_t first = sealed.frame_start[kWarmUpFrames];
  ReceiveRing ring;
  gnutls_aead_cipher_hd_t h;
  packet::SessionKey key = kKey;
  const gnutls_datum_t k{key.data(), 16};
  gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_AES_128_GCM, &k);
  double best_copy = 1e9, best_floor = 1e9, best_ours = 1e9, best_plain = 1e9;
  long most_faults = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    const double copy = copy_pass(sealed, first, ring);
    const double fl = floor_pass(sealed, first, ring, h);
    long faults = 0;
    const double ours = poll_pass(shape, sealed, true, &faults);
    most_faults = std::max(most_faults, faults);
    const double pl = poll_pass(shape, plain, false);
    if (ours < 0 || pl < 0) {
      state.SkipWithError("frames lost");
      break;
    }
    best_copy = std::min(best_copy, copy);
    best_floor = std::min(best_floor, fl);
    best_ours = std::min(best_ours, ours);
    best_plain = std::min(best_plain, pl);
    ratios.push_back((ours - copy) / (fl - copy));
    state.SetIterationTime(ours);
  }
  gnutls_aead_cipher_deinit(h);
  std::sort(ratios.begin(), ratios.end());
  const double timed_frames = static_cast<double>(shape.frames - kWarmUpFrames);
  const double frame_bits = timed_frames * static_cast<double>(shape.frame_bytes) * 8.0;
  // copy: the kernel's copies alone; floor: the copies and AES-GCM; ours:
  // poll_frame (the copies, opening, reassembly, FEC); plain: poll_frame of
  // an unencrypted stream. The ratios leave the kernel's copies out of both
  // sides: our work over AES-GCM's (the best of each, and the median of the
  // passes' own ratios); with_copies keeps them in.
  state.counters["copy_ms"] = best_copy * 1e3;
  state.counters["floor_ms"] = best_floor * 1e3;
  state.counters["ours_ms"] = best_ours * 1e3;
  state.counters["plain_ms"] = best_plain * 1e3;
  state.counters["ratio_best"] = (best_ours - best_copy) / (best_floor - best_copy);
  state.counters["ratio_median"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  state.counters["ratio_with_copies"] = best_ours / best_floor;
  state.counters["frame_Gbit/s"] = frame_bits / best_ours / 1e9;
  state.counters["faults/frame"] = static_cast<double>(most_faults) / timed_frames;
}

const bool registered_in_memory = [] {
  for (const Shape& shape : kShapes) {
    benchmark::RegisterBenchmark((std::string("ReceiveVsFloor/") + shape.name).c_str(), BM_ReceiveVsFloor, shape)
        ->Iterations(shape.frame_bytes > (1u << 20) ? 9 : 15)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

// The FEC rebuild of one 32+8 block that lost two data shards, where the
// receive path holds them (rebuild_missing) and through the copying
// interface (reconstruct).
void BM_Gf8Rebuild_32p8_TwoMissing(benchmark::State& state, bool in_place) {
  const reed_solomon::Gf8Codec codec;
  std::mt19937_64 rng(3);
  std::vector<fec::Shard> data(32, fec::Shard(kShardPayload));
  for (auto& d : data) {
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
  }
  auto parity = *codec.encode(data, 8);
  std::vector<const std::uint8_t*> present;
  for (const auto& d : data) present.push_back(d.data());
  for (const auto& p : parity) present.push_back(p.data());
  present[3] = nullptr;
  present[17] = nullptr;
  std::vector<fec::Shard> out(32, fec::Shard(kShardPayload));
  std::vector<std::uint8_t*> rebuilt;
  for (auto& o : out) rebuilt.push_back(o.data());
  for (auto _ : state) {
    if (in_place) {
      auto r = codec.rebuild_missing({.data = 32, .recovery = 8, .shard_bytes = kShardPayload, .shards = present,
                                      .rebuilt = rebuilt});
      benchmark::DoNotOptimize(r);
    } else {
      state.PauseTiming();
      std::vector<fec::ShardSlot> slots(data.begin(), data.end());
      for (const auto& p : parity) slots.emplace_back(p);
      slots[3].reset();
      slots[17].reset();
      state.ResumeTiming();
      auto r = codec.reconstruct(32, 8, slots);
      benchmark::DoNotOptimize(r);
    }
  }
  if (in_place && (out[3] != data[3] || out[17] != data[17])) state.SkipWithError("rebuilt other bytes");
  set_bytes(state, 32 * kShardPayload);
}
BENCHMARK_CAPTURE(BM_Gf8Rebuild_32p8_TwoMissing, in_place, true)->Unit(benchmark::kMicrosecond)->Apply(best_of_seven);
BENCHMARK_CAPTURE(BM_Gf8Rebuild_32p8_TwoMissing, reconstruct, false)->Unit(benchmark::kMicrosecond)->Apply(best_of_seven);

// ---- 3. over loopback UDP at a set rate ----

// The kernel's count of UDP datagrams dropped for a full receive buffer
// (machine-wide, so other traffic can add to it).
std::uint64_t udp_rcvbuf_errors() {
  std::FILE* f = std::fopen("/proc/net/snmp", "r");
  if (f == nullptr) return 0;
  char line[1024];
  std::vector<std::string> names;
  std::uint64_t value = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "Udp: ", 5) != 0) continue;
    std::vector<std::string> fields;
    for (char* t = std::strtok(line + 5, " \n"); t != nullptr; t = std::strtok(nullptr, " \n")) fields.emplace_back(t);
    if (names.empty()) {
      names = fields;
      continue;
    }
    for (std::size_t i = 0; i < names.size() && i < fields.size(); ++i) {
      if (names[i] == "RcvbufErrors") value = std::strtoull(fields[i].c_str(), nullptr, 10);
    }
  }
  std::fclose(f);
  return value;
}

// A data session on a loopback socket and the host socket that feeds it.
struct LoopbackRig {
  std::unique_ptr<transport::UdpTransport> host;
  std::optional<session::DataSession> session;
  std::unique_ptr<transport::UdpTransport> bare;  // the client's socket without a session, when asked for

  explicit LoopbackRig(const Shape& shape, bool without_session = false) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int big = 32 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    host = std::make_unique<transport::UdpTransport>(fd);
    auto client_fd = transport::connect_data_socket("127.0.0.1:0", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    sockaddr_in c{};
    len = sizeof c;
    ::getsockname(*client_fd, reinterpret_cast<sockaddr*>(&c), &len);
    ::connect(fd, reinterpret_cast<sockaddr*>(&c), sizeof c);
    if (without_session) {
      bare = std::make_unique<transport::UdpTransport>(*client_fd);
      return;
    }
    session.emplace(
        *session::DataSession::create(bench_config(shape), std::make_unique<transport::UdpTransport>(*client_fd)));
  }
};

// Frames sealed afresh under increasing indices (and nonces) from a few
// prepared plaintext frames, for a sender that runs as long as it is asked.
class ResealingFrames {
 public:
  explicit ResealingFrames(const Shape& shape) : sealer_(kKey, kSessionId) {
    std::mt19937_64 rng(100);
    for (std::uint32_t f = 0; f < 16; ++f) pool_.push_back(frame_shards(shape, f, rng));
  }
  std::span<const transport::Datagram> next(std::uint64_t n) {
    auto& shards = pool_[n % pool_.size()];
    if (wire_.size() < shards.size()) wire_.resize(shards.size());
    list_.clear();
    const auto index = static_cast<std::uint32_t>(n);
    for (std::size_t i = 0; i < shards.size(); ++i) {
      std::memcpy(shards[i].data() + 8, &index, sizeof index);
      sealer_.seal_into(seq_++, shards[i], wire_[i]);
      list_.emplace_back(wire_[i]);
    }
    return list_;
  }

 private:
  lumivar::testhost::HostSealer sealer_;
  std::vector<std::vector<Bytes>> pool_;
  std::vector<Bytes> wire_;
  std::vector<transport::Datagram> list_;
  std::uint64_t seq_ = 0;
};

// Wire bytes per second offered by the sender, in Mbit/s.
void BM_LoopbackUdp_Gf8_32p8_Loss5(benchmark::State& state) {
  const double rate_bps = static_cast<double>(state.range(0)) * 1e6;
  const Shape& shape = kSmallFrames;
  constexpr auto kDuration = std::chrono::milliseconds(1500);
  for (auto _ : state) {
    LoopbackRig rig(shape);
    const std::uint64_t kernel_drops_before = udp_rcvbuf_errors();
    std::atomic<bool> sender_done{false};
    std::atomic<std::uint64_t> received{0};
    std::thread pump([&] {
      // The frame pump's loop: poll, and wait on the socket when nothing is there.
      auto quiet_since = Clock::now();
      for (;;) {
        auto f = rig.session->poll_frame();
        if (f) {
          received.fetch_add(1, std::memory_order_relaxed);
          quiet_since = Clock::now();
          continue;
        }
        if (sender_done.load() && Clock::now() - quiet_since > std::chrono::milliseconds(200)) return;
        (void)rig.session->wait_readable(client::kPumpIdleSleep);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ResealingFrames frames(shape);
    const auto sent = lumivar::bench::send_paced(
        *rig.host, [&](std::uint64_t n) { return frames.next(n); }, rate_bps, Clock::now() + kDuration);
    sender_done = true;
    pump.join();
    state.counters["offered_Gbit/s"] = static_cast<double>(sent.bytes) * 8.0 / sent.seconds / 1e9;
    state.counters["frame_Gbit/s"] =
        static_cast<double>(received.load() * shape.frame_bytes) * 8.0 / sent.seconds / 1e9;
    state.counters["frames_sent"] = static_cast<double>(sent.frames);
    state.counters["frames_lost"] = static_cast<double>(sent.frames - received.load());
    state.counters["frames_dropped"] = static_cast<double>(rig.session->stats().frames_dropped.load());
    state.counters["short_sends"] = static_cast<double>(sent.short_sends);
    state.counters["kernel_drops"] = static_cast<double>(udp_rcvbuf_errors() - kernel_drops_before);
  }
}

BENCHMARK(BM_LoopbackUdp_Gf8_32p8_Loss5)
    ->Arg(1000)->Arg(2000)->Arg(3000)->Arg(4000)->Arg(5000)->Arg(6000)->Arg(8000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- 4. the frame pump's idle wait ----

// The data session as the pump sees it, with the moment each frame left
// poll_frame; `blind` makes the idle wait today's fixed sleep.
class TimedSource {
 public:
  TimedSource(session::DataSession& s, bool blind, std::vector<Clock::time_point>& out)
      : session_(s), blind_(blind), out_(out) {}
  Result<session::EncodedFrame> poll_frame() {
    auto f = session_.poll_frame();
    if (f && f->frame_index < out_.size()) {
      out_[f->frame_index] = Clock::now();
      if (first_wake_ != Clock::time_point{}) {
        work_us_.push_back(std::chrono::duration<double, std::micro>(out_[f->frame_index] - first_wake_).count());
      }
      wakes_per_frame_.push_back(static_cast<double>(wakes_));
      wakes_ = 0;
      first_wake_ = Clock::time_point{};
    }
    return f;
  }
  const session::SessionStats& stats() const { return session_.stats(); }
  Result<bool> wait_readable(std::chrono::microseconds max) {
    if (!blind_) {
      auto r = session_.wait_readable(max);
      if (r && *r) {
        if (wakes_++ == 0) first_wake_ = Clock::now();
      }
      return r;
    }
    std::this_thread::sleep_for(max);
    return false;
  }
  std::vector<double> work_us_;
  std::vector<double> wakes_per_frame_;
  std::size_t wakes_ = 0;
  Clock::time_point first_wake_{};

 private:
  session::DataSession& session_;
  bool blind_;
  std::vector<Clock::time_point>& out_;
};

void BM_PumpIdleWait(benchmark::State& state, bool blind) {
  constexpr std::size_t kFrames = 240;
  constexpr std::size_t kFrameBytes = 30'000;
  constexpr auto kFrameGap = std::chrono::microseconds(16'667);
  const Shape shape{"30KB", kFrameBytes, 32, 25, kFrames};
  for (auto _ : state) {
    LoopbackRig rig(shape);
    std::vector<Clock::time_point> polled(kFrames);
    TimedSource source(*rig.session, blind, polled);
    auto [video_tx, video_rx] = make_bounded_queue<session::EncodedFrame>(16);
    auto [control_tx, control_rx] = make_unbounded_queue<client::ControlCommand>();
    client::FramePumpLinks links{std::move(video_tx), std::move(control_tx), std::make_shared<std::atomic<bool>>(false),
                                 std::make_shared<std::atomic<std::uint64_t>>(0),
                                 std::make_shared<client::SharedSpeedTest>()};
    const auto stop = links.stop;
    std::thread pump([&] {
      name_this_thread("bench-pump");
      client::run_frame_pump(source, links);
    });
    std::thread drain([&rx = video_rx] {
      for (;;) {
        auto f = rx.recv_for(std::chrono::milliseconds(100));
        if (!f && f.error() == RecvError::Disconnected) return;
      }
    });
    // Idle first: what the pump costs while nothing comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto idle0 = lumivar::bench::thread_cpu();
    const auto idle_t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto idle1 = lumivar::bench::thread_cpu();
    const double idle_seconds = std::chrono::duration<double>(Clock::now() - idle_t0).count();

    // Then a 60 fps stream: each frame's datagrams in one burst.
    std::mt19937_64 rng(7);
    lumivar::testhost::HostSealer sealer(kKey, kSessionId);
    std::vector<Clock::time_point> sent(kFrames);
    std::uint64_t seq = 0;
    auto due = Clock::now();
    for (std::uint32_t f = 0; f < kFrames; ++f) {
      std::vector<Bytes> wire;
      for (auto& p : frame_shards(shape, f, rng)) wire.push_back(sealer.seal(seq++, p));
      std::vector<transport::Datagram> list(wire.begin(), wire.end());
      due += kFrameGap;
      std::this_thread::sleep_until(due);
      (void)rig.host->send_batch_gso(list);
      sent[f] = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop->store(true);
    pump.join();
    links = client::FramePumpLinks{};
    drain.join();

    std::vector<double> us;
    for (std::size_t i = 0; i < kFrames; ++i) {
      if (polled[i] != Clock::time_point{}) us.push_back(std::chrono::duration<double, std::micro>(polled[i] - sent[i]).count());
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us.empty() ? 0 : us[us.size() / 2];
    state.counters["p90_us"] = us.empty() ? 0 : us[us.size() * 9 / 10];
    state.counters["frames_lost"] = static_cast<double>(kFrames - us.size());
    state.counters["idle_cpu_pct"] = 100.0 * lumivar::bench::cpu_between(idle0, idle1, {"bench-pump"}) / idle_seconds;
    auto& work = source.work_us_;
    std::sort(work.begin(), work.end());
    state.counters["wake_to_frame_p50_us"] = work.empty() ? 0 : work[work.size() / 2];
    auto& wakes = source.wakes_per_frame_;
    std::sort(wakes.begin(), wakes.end());
    state.counters["wakes_per_frame_p50"] = wakes.empty() ? 0 : wakes[wakes.size() / 2];
  }
}
BENCHMARK_CAPTURE(BM_PumpIdleWait, socket_wait, false)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PumpIdleWait, blind_sleep, true)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The floor of any wait that blocks: a thread in the same socket wait with
// the same bound, woken by one datagram sent every 16.7 ms, from the send's
// return to the wait's. No receive path at all.
void BM_SocketWakeFloor(benchmark::State& state) {
  constexpr std::size_t kFrames = 240;
  for (auto _ : state) {
    // A plain socket pair on loopback, the receiver as the data socket is.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::bind(tx, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(tx, reinterpret_cast<sockaddr*>(&a), &len);
    auto fd = transport::connect_data_socket("127.0.0.1:0", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    transport::UdpTransport rx(*fd);
    sockaddr_in c{};
    len = sizeof c;
    ::getsockname(*fd, reinterpret_cast<sockaddr*>(&c), &len);
    ::connect(tx, reinterpret_cast<sockaddr*>(&c), sizeof c);
    std::vector<Clock::time_point> woke(kFrames);
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      Bytes buf(transport::kRecvBufferBytes);
      std::vector<std::span<std::uint8_t>> bufs{std::span(buf)};
      std::vector<std::size_t> lens(1);
      std::size_t got = 0;
      while (!done.load()) {
        if (rx.wait_readable(client::kPumpIdleSleep).value_or(false)) {
          const auto now = Clock::now();
          if (rx.recv_batch(bufs, lens).value_or(0) > 0 && got < kFrames) woke[got++] = now;
        }
      }
    });
    std::vector<Clock::time_point> sent(kFrames);
    auto due = Clock::now();
    const std::uint8_t byte = 1;
    for (std::size_t f = 0; f < kFrames; ++f) {
      due += std::chrono::microseconds(16'667);
      std::this_thread::sleep_until(due);
      (void)::send(tx, &byte, 1, 0);
      sent[f] = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done = true;
    waiter.join();
    ::close(tx);
    std::vector<double> us;
    for (std::size_t f = 0; f < kFrames; ++f) {
      if (woke[f] != Clock::time_point{}) us.push_back(std::chrono::duration<double, std::micro>(woke[f] - sent[f]).count());
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us.empty() ? 0 : us[us.size() / 2];
    state.counters["p90_us"] = us.empty() ? 0 : us[us.size() * 9 / 10];
  }
}
BENCHMARK(BM_SocketWakeFloor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same floor for the pump's 60 fps stream: the same sealed bursts, sent
// the same way, drained by a bare receiver in the same socket wait that only
// counts datagrams (no opening, no reassembly), from the send's return to
// the read of each frame's last datagram.
void BM_BurstWakeFloor(benchmark::State& state) {
  constexpr std::size_t kFrames = 240;
  constexpr auto kFrameGap = std::chrono::microseconds(16'667);
  const Shape shape{"30KB", 30'000, 32, 25, kFrames};
  for (auto _ : state) {
    LoopbackRig rig(shape, true);
    transport::UdpTransport& rx = *rig.bare;
    std::vector<std::size_t> burst(kFrames);
    std::vector<Clock::time_point> last(kFrames);
    std::atomic<bool> done{false};
    std::atomic<std::size_t> bursts_ready{0};
    std::thread waiter([&] {
      std::vector<Bytes> storage(session::kRxBatch, Bytes(transport::kRecvBufferBytes));
      std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
      std::vector<std::size_t> lens(storage.size());
      std::size_t frame = 0, got = 0;
      while (!done.load()) {
        if (!rx.wait_readable(client::kPumpIdleSleep).value_or(false)) continue;
        for (;;) {
          const std::size_t n = rx.recv_batch(bufs, lens).value_or(0);
          if (n == 0) break;
          got += n;
          while (frame < bursts_ready.load() && got >= burst[frame]) {
            got -= burst[frame];
            last[frame++] = Clock::now();
          }
        }
      }
    });
    std::mt19937_64 rng(7);
    lumivar::testhost::HostSealer sealer(kKey, kSessionId);
    std::vector<Clock::time_point> sent(kFrames);
    std::uint64_t seq = 0;
    auto due = Clock::now();
    for (std::uint32_t f = 0; f < kFrames; ++f) {
      std::vector<Bytes> wire;
      for (auto& p : frame_shards(shape, f, rng)) wire.push_back(sealer.seal(seq++, p));
      std::vector<transport::Datagram> list(wire.begin(), wire.end());
      burst[f] = list.size();
      bursts_ready.store(f + 1);
      due += kFrameGap;
      std::this_thread::sleep_until(due);
      (void)rig.host->send_batch_gso(list);
      sent[f] = Clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    done = true;
    waiter.join();
    std::vector<double> us;
    for (std::size_t f = 0; f < kFrames; ++f) {
      if (last[f] != Clock::time_point{}) us.push_back(std::chrono::duration<double, std::micro>(last[f] - sent[f]).count());
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us.empty() ? 0 : us[us.size() / 2];
    state.counters["p90_us"] = us.empty() ? 0 : us[us.size() * 9 / 10];
    state.counters["frames_lost"] = static_cast<double>(kFrames - us.size());
  }
}
BENCHMARK(BM_BurstWakeFloor)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The senders hand the kernel whole frames as segmentation-offload sends,
  // as a host would; the receiving socket still sees single datagrams.
  ::setenv("LUMIVAR_GSO", "1", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("segmentation offload: %s\n", transport::gso_state() == transport::GsoState::On    ? "on"
                                             : transport::gso_state() == transport::GsoState::Off ? "off"
                                                                                                   : "unused");
  return 0;
}
