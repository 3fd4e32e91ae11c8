// The data plane's receive path, measured against its limits in the same run:
//
// - PacketCrypto::open of 2048-byte datagrams beside the crypto libraries'
//   own AES-128-GCM decryption of the same bytes (GnuTLS, which we use, and
//   nettle), so the ratio is our overhead;
// - open + reassembly of a stream of 1984-byte shards, GF(2^8) 32+8 with 5 %
//   of the shards lost, in frame data per second on one core, directly and
//   through poll_frame over an in-memory socket;
// - the same stream over loopback UDP: sender threads seal and blast shards
//   with the transport's batch sends at a set rate while the frame pump's
//   loop (poll_frame, 300 us sleep when idle) drains on another thread; each
//   rate reports how many frames the receiver lost.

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
#include <string>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "core/packet/packet_crypto.h"
#include "core/reed_solomon/gf8_codec.h"
#include "core/session/data_session.h"
#include "core/session/frame_slicer.h"
#include "core/session/reassembler.h"
#include "core/session/shard_header.h"
#include "core/transport/udp_transport.h"
#include "testhost/seal/host_seal.h"

namespace {

using namespace lumivar::core;
using Bytes = std::vector<std::uint8_t>;

constexpr packet::SessionKey kKey = {0x3c, 0x1f, 0x8a, 0x42, 0x99, 0x07, 0xe5, 0x6d,
                                     0x11, 0xb0, 0x2e, 0x73, 0xc4, 0x58, 0xfa, 0x96};
constexpr std::uint32_t kSessionId = 0x2468ACE1;
constexpr std::size_t kShardPayload = 1984;
constexpr std::size_t kDataShards = 32;
constexpr std::size_t kRecoveryPercent = 25;  // 8 recovery shards for 32
constexpr std::size_t kFrameBytes = kDataShards * kShardPayload;
constexpr double kLoss = 0.05;

session::SessionConfig bench_config(bool encrypt = true) {
  session::SessionConfig c;
  c.session_key = kKey;
  c.shard_payload = kShardPayload;
  c.max_frame_bytes = 67'108'864;
  c.session_id = kSessionId;
  c.max_data_per_block = kDataShards;
  c.recovery_percent = kRecoveryPercent;
  c.fec_scheme = session::FecScheme::Gf8;
  c.role = session::Role::Client;
  c.reserved_flag = 1;
  c.encrypt = encrypt;
  return c;
}

session::ReassemblerLimits bench_limits() {
  return {.shard_payload = kShardPayload,
          .max_data_per_block = kDataShards,
          .max_block_shards = kDataShards + 8,
          .max_blocks = 1058,
          .max_frame_bytes = 67'108'864};
}

// The plaintext shards of one frame, 5 % of them lost (never more than the
// block's 8 recovery shards, so every frame can be rebuilt).
std::vector<Bytes> frame_shards(std::uint32_t index, std::mt19937_64& rng) {
  static const reed_solomon::Gf8Codec codec;
  Bytes frame(kFrameBytes);
  for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
  auto shards = session::slice_frame(frame, {.frame_index = index, .capture_time_ns = index, .flags = 0},
                                     {.shard_payload = kShardPayload, .max_data_per_block = kDataShards,
                                      .recovery_percent = kRecoveryPercent},
                                     codec);
  std::bernoulli_distribution lose(kLoss);
  std::vector<Bytes> kept;
  std::size_t lost = 0;
  for (auto& s : *shards) {
    if (lost < 8 && lose(rng)) {
      ++lost;
      continue;
    }
    kept.push_back(std::move(s));
  }
  std::shuffle(kept.begin(), kept.end(), rng);
  return kept;
}

// A sealed stream of `frames` frames, as the host would send it.
struct Stream {
  std::vector<Bytes> datagrams;
  std::size_t frames = 0;
};

Stream sealed_stream(std::size_t frames, bool encrypt = true) {
  std::mt19937_64 rng(42);
  lumivar::testhost::HostSealer sealer(kKey, kSessionId);
  Stream s;
  s.frames = frames;
  std::uint64_t seq = 0;
  for (std::uint32_t f = 0; f < frames; ++f) {
    for (auto& p : frame_shards(f, rng)) s.datagrams.push_back(encrypt ? sealer.seal(seq++, p) : std::move(p));
  }
  return s;
}

std::uint64_t seq_of(const Bytes& d) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[static_cast<std::size_t>(i)];
  return v;
}

// ---- 1. AES-128-GCM open of one 2048-byte datagram ----

Bytes one_datagram() {
  lumivar::testhost::HostSealer sealer(kKey, kSessionId);
  Bytes plain(2048 - 24);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
  return sealer.seal(0x0102030405060708ull, plain);
}

void set_bytes(benchmark::State& state, std::size_t per_iteration) {
  state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<std::size_t>(state.iterations()) * per_iteration));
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

// The machine is shared: each row runs several times; the "min" row's time
// column is the best run (its rate columns are the minimum rates, not the
// best: read rates off the time).
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
void best_of_seven(benchmark::internal::Benchmark* b) {
  b->Repetitions(7)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);
}
void best_of_five(benchmark::internal::Benchmark* b) {
  b->Repetitions(5)->ComputeStatistics("min", fastest)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_Open2048_PacketCrypto)->Apply(best_of_seven);
BENCHMARK(BM_Open2048_RawGnuTLS)->Apply(best_of_seven);
BENCHMARK(BM_Open2048_RawNettle)->Apply(best_of_seven);

// ---- 2. open + reassembly in memory ----

constexpr std::size_t kPoolFrames = 256;

void frame_rate(benchmark::State& state, std::size_t frames_per_iteration) {
  const double bits = static_cast<double>(frames_per_iteration * kFrameBytes) * 8.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(static_cast<std::size_t>(state.iterations()) * frames_per_iteration * kFrameBytes));
  state.counters["frame_Gbit/s"] = benchmark::Counter(bits / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_OpenIngest_Gf8_32p8_Loss5(benchmark::State& state) {
  const Stream s = sealed_stream(kPoolFrames);
  packet::PacketCrypto crypto(kKey, kSessionId, packet::Role::Client);
  const reed_solomon::Gf8Codec codec;
  std::size_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    session::Reassembler reassembler(bench_limits());
    session::SessionStats stats;
    state.ResumeTiming();
    for (const Bytes& d : s.datagrams) {
      auto plain = crypto.open(seq_of(d), std::span(d).subspan(8));
      if (!plain) continue;
      if (auto f = reassembler.ingest(*plain, codec, stats)) {
        ++frames;
        benchmark::DoNotOptimize(f->data.data());
      }
    }
  }
  if (frames != static_cast<std::size_t>(state.iterations()) * s.frames) state.SkipWithError("frames lost");
  frame_rate(state, s.frames);
}

// Where the time of the row above goes: reassembly alone on opened
// plaintexts, and the FEC rebuild of one 32+8 block that lost two data shards.
void BM_IngestOnly_Gf8_32p8_Loss5(benchmark::State& state) {
  const Stream s = sealed_stream(kPoolFrames, false);
  const reed_solomon::Gf8Codec codec;
  std::size_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    session::Reassembler reassembler(bench_limits());
    session::SessionStats stats;
    state.ResumeTiming();
    for (const Bytes& d : s.datagrams) {
      if (auto f = reassembler.ingest(d, codec, stats)) {
        ++frames;
        benchmark::DoNotOptimize(f->data.data());
      }
    }
  }
  if (frames != static_cast<std::size_t>(state.iterations()) * s.frames) state.SkipWithError("frames lost");
  frame_rate(state, s.frames);
}

void BM_Gf8Reconstruct_32p8_TwoMissing(benchmark::State& state) {
  const reed_solomon::Gf8Codec codec;
  std::mt19937_64 rng(3);
  std::vector<fec::Shard> data(kDataShards, fec::Shard(kShardPayload));
  for (auto& d : data) {
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
  }
  auto parity = codec.encode(data, 8);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<fec::ShardSlot> slots(data.begin(), data.end());
    for (const auto& p : *parity) slots.emplace_back(p);
    slots[3].reset();
    slots[17].reset();
    state.ResumeTiming();
    auto r = codec.reconstruct(kDataShards, 8, slots);
    benchmark::DoNotOptimize(r);
  }
  frame_rate(state, 1);
}

BENCHMARK(BM_IngestOnly_Gf8_32p8_Loss5)->Unit(benchmark::kMillisecond)->Apply(best_of_five);
BENCHMARK(BM_Gf8Reconstruct_32p8_TwoMissing)->Unit(benchmark::kMicrosecond)->Apply(best_of_five);

// Serves a prepared stream to a session from memory, as the kernel would.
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

 private:
  const std::vector<Bytes>& datagrams_;
  std::size_t next_ = 0;
};

void poll_frame_in_memory(benchmark::State& state, bool encrypt) {
  const Stream s = sealed_stream(kPoolFrames, encrypt);
  std::size_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto session = session::DataSession::create(bench_config(encrypt), std::make_unique<MemorySocket>(s.datagrams));
    state.ResumeTiming();
    for (;;) {
      auto f = session->poll_frame();
      if (!f) break;
      ++frames;
      benchmark::DoNotOptimize(f->data.data());
    }
  }
  if (frames != static_cast<std::size_t>(state.iterations()) * s.frames) state.SkipWithError("frames lost");
  frame_rate(state, s.frames);
}

void BM_PollFrameInMemory_Gf8_32p8_Loss5(benchmark::State& state) { poll_frame_in_memory(state, true); }
void BM_PollFrameInMemory_Gf8_32p8_Loss5_Plain(benchmark::State& state) { poll_frame_in_memory(state, false); }

BENCHMARK(BM_OpenIngest_Gf8_32p8_Loss5)->Unit(benchmark::kMillisecond)->Apply(best_of_five);
BENCHMARK(BM_PollFrameInMemory_Gf8_32p8_Loss5)->Unit(benchmark::kMillisecond)->Apply(best_of_five);
BENCHMARK(BM_PollFrameInMemory_Gf8_32p8_Loss5_Plain)->Unit(benchmark::kMillisecond)->Apply(best_of_five);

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

// Senders on the host side. On loopback a sender also pays for the kernel's
// delivery, so more of them would help, but independent senders drift apart
// by more than the reassembler's 16-frame window and their late frames are
// refused; one sender with segmentation offload keeps the order.
constexpr unsigned kSenders = 1;

struct LoopbackRig {
  std::vector<std::unique_ptr<transport::UdpTransport>> hosts;
  std::optional<session::DataSession> session;

  LoopbackRig() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> fds;
    for (unsigned i = 0; i < kSenders; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
      const int big = 32 << 20;
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      fds.push_back(fd);
      hosts.push_back(std::make_unique<transport::UdpTransport>(fd));
    }
    auto client_fd = transport::connect_data_socket("127.0.0.1:0", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    sockaddr_in c{};
    socklen_t len = sizeof c;
    ::getsockname(*client_fd, reinterpret_cast<sockaddr*>(&c), &len);
    for (int fd : fds) ::connect(fd, reinterpret_cast<sockaddr*>(&c), sizeof c);
    session.emplace(*session::DataSession::create(bench_config(), std::make_unique<transport::UdpTransport>(*client_fd)));
  }
};

struct SenderResult {
  std::uint64_t bytes = 0;
  std::uint64_t frames = 0;
  std::uint64_t short_sends = 0;
};

// Sends frames index0, index0 + kSenders, ... at `rate_bps` / kSenders until
// `end`, each sealed afresh under a new index (and nonce).
SenderResult run_sender(transport::UdpTransport& socket, unsigned index0, double rate_bps,
                        std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  std::mt19937_64 rng(100 + index0);
  std::vector<std::vector<Bytes>> pool;
  for (std::uint32_t f = 0; f < 16; ++f) pool.push_back(frame_shards(f, rng));
  lumivar::testhost::HostSealer sealer(kKey, kSessionId);
  std::vector<Bytes> wire(64);
  std::vector<transport::Datagram> list;
  // Disjoint sequence numbers per sender keep every nonce unique.
  std::uint64_t seq = std::uint64_t{index0} << 48;
  SenderResult r;
  const double share = rate_bps / kSenders;
  for (std::uint32_t index = index0;; index += kSenders) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    const auto due = start + std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(r.bytes) * 8.0 / share * 1e9));
    if (due > now) std::this_thread::sleep_until(due);
    auto& shards = pool[(index / kSenders) % pool.size()];
    if (wire.size() < shards.size()) wire.resize(shards.size());
    list.clear();
    for (std::size_t i = 0; i < shards.size(); ++i) {
      std::memcpy(shards[i].data() + 8, &index, sizeof index);
      sealer.seal_into(seq++, shards[i], wire[i]);
      list.emplace_back(wire[i]);
      r.bytes += wire[i].size();
    }
    auto n = socket.send_batch_gso(list);
    if (!n || *n != list.size()) ++r.short_sends;
    ++r.frames;
  }
  return r;
}

// Wire bytes per second offered by the senders, in Mbit/s.
void BM_LoopbackUdp_Gf8_32p8_Loss5(benchmark::State& state) {
  const double rate_bps = static_cast<double>(state.range(0)) * 1e6;
  constexpr auto kDuration = std::chrono::milliseconds(1500);
  for (auto _ : state) {
    LoopbackRig rig;
    const std::uint64_t kernel_drops_before = udp_rcvbuf_errors();
    std::atomic<bool> senders_done{false};
    std::atomic<std::uint64_t> received{0};
    std::thread pump([&] {
      // The frame pump's loop: poll, and sleep 300 us when nothing is there.
      auto quiet_since = std::chrono::steady_clock::now();
      for (;;) {
        auto f = rig.session->poll_frame();
        if (f) {
          received.fetch_add(1, std::memory_order_relaxed);
          quiet_since = std::chrono::steady_clock::now();
          continue;
        }
        if (senders_done.load() && std::chrono::steady_clock::now() - quiet_since > std::chrono::milliseconds(200)) return;
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
    const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    const auto end = start + kDuration;
    std::vector<SenderResult> results(kSenders);
    std::vector<std::thread> senders;
    for (unsigned i = 0; i < kSenders; ++i) {
      senders.emplace_back([&, i] { results[i] = run_sender(*rig.hosts[i], i, rate_bps, start, end); });
    }
    for (auto& t : senders) t.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    senders_done = true;
    pump.join();

    SenderResult total;
    for (const auto& r : results) {
      total.bytes += r.bytes;
      total.frames += r.frames;
      total.short_sends += r.short_sends;
    }
    state.counters["offered_Gbit/s"] = static_cast<double>(total.bytes) * 8.0 / elapsed / 1e9;
    state.counters["frame_Gbit/s"] = static_cast<double>(received.load() * kFrameBytes) * 8.0 / elapsed / 1e9;
    state.counters["frames_sent"] = static_cast<double>(total.frames);
    state.counters["frames_lost"] = static_cast<double>(total.frames - received.load());
    state.counters["frames_dropped"] = static_cast<double>(rig.session->stats().frames_dropped.load());
    state.counters["short_sends"] = static_cast<double>(total.short_sends);
    state.counters["kernel_drops"] = static_cast<double>(udp_rcvbuf_errors() - kernel_drops_before);
  }
}

BENCHMARK(BM_LoopbackUdp_Gf8_32p8_Loss5)
    ->Arg(1000)->Arg(2000)->Arg(3000)->Arg(3500)->Arg(4000)->Arg(4500)->Arg(5000)->Arg(6000)->Arg(8000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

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
