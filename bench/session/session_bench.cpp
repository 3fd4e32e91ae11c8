// Through the full session on loopback (QUIC handshake, encrypted GF(2^8)
// data plane, frame pump, video queue), beside a raw recvmmsg receiver:
//   - one set of datagrams is sliced and sealed beforehand, and the same
//     paced segmentation-offload sender feeds it, rate after rate, to the
//     session and to a plain socket drained by recvmmsg (the receive floor:
//     the kernel's work and nothing else). Each rate reports the wire rate
//     received, what was lost, CPU seconds per received Gbit of every thread
//     that does the receiver's work, and the session's minor page faults
//     per frame. Loss starts where a row first shows frames_lost (session)
//     or datagrams_lost (raw);
//   - the time from a frame's last datagram leaving the host to
//     recv_video returning it (p50/p99), on an idle 60 fps stream.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/support/paced_sender.h"
#include "bench/support/thread_cpu.h"
#include "core/client/client_session.h"
#include "core/reed_solomon/gf8_codec.h"
#include "core/session/frame_slicer.h"
#include "core/session/shard_header.h"
#include "core/support/log.h"
#include "core/support/thread_name.h"
#include "core/transport/udp_transport.h"
#include "testhost/seal/host_seal.h"
#include "testhost/session/host_session.h"

namespace {

using namespace std::chrono_literals;
using lumivar::core::Mode;
using lumivar::core::client::ClientSession;
using lumivar::core::transport::Datagram;
using lumivar::core::transport::UdpTransport;
using lumivar::testhost::Bytes;
using lumivar::testhost::Clock;
using lumivar::testhost::HostOptions;
using lumivar::testhost::SentFrame;
using lumivar::testhost::TestHost;

constexpr std::size_t kFrameBytes = 250'000;
constexpr std::size_t kPreparedFrames = 800;
// How long after its last datagram a receiver's CPU still counts.
constexpr auto kTail = 20ms;

std::shared_ptr<ClientSession> connect(TestHost& host) {
  auto s = ClientSession::connect({.host = "127.0.0.1", .port = host.port(), .mode = Mode{1920, 1080, 60}}, 10s);
  if (!s) std::abort();
  return *s;
}

// The frames of the rate runs, sliced with the test host's default Welcome
// and sealed under its key, 5 % of the shards lost (never more than a block
// rebuilds), in send order.
struct PreparedStream {
  std::vector<Bytes> datagrams;
  std::vector<std::vector<Datagram>> frames;

  PreparedStream() {
    const HostOptions options;
    const auto& w = options.welcome;
    lumivar::testhost::HostSealer sealer(w.session_key, static_cast<std::uint32_t>(w.session_id));
    const lumivar::core::reed_solomon::Gf8Codec codec;
    std::mt19937_64 rng(1);
    std::bernoulli_distribution lose(0.05);
    std::vector<std::vector<std::size_t>> frame_datagrams;
    std::uint64_t seq = 0;
    for (std::uint32_t f = 0; f < kPreparedFrames; ++f) {
      Bytes frame(kFrameBytes);
      for (std::size_t i = 0; i < frame.size(); i += 8) {
        const std::uint64_t word = rng();
        std::memcpy(frame.data() + i, &word, std::min<std::size_t>(8, frame.size() - i));
      }
      auto shards = lumivar::core::session::slice_frame(
          frame, {.frame_index = f, .capture_time_ns = f, .flags = 0},
          {.shard_payload = w.shard_payload, .max_data_per_block = w.max_data_per_block,
           .recovery_percent = w.recovery_percent},
          codec);
      std::vector<std::size_t> kept;
      std::vector<std::size_t> lost_in_block;
      for (auto& s : *shards) {
        const auto h = *lumivar::core::session::ShardHeader::parse(s);
        if (lost_in_block.size() <= h.block_index) lost_in_block.resize(h.block_index + 1u, 0);
        if (lost_in_block[h.block_index] < h.recovery_shards && lose(rng)) {
          ++lost_in_block[h.block_index];
          continue;
        }
        kept.push_back(datagrams.size());
        datagrams.push_back(sealer.seal(seq++, s));
      }
      frame_datagrams.push_back(std::move(kept));
    }
    for (const auto& list : frame_datagrams) {
      std::vector<Datagram> views;
      for (std::size_t i : list) views.emplace_back(datagrams[i]);
      frames.push_back(std::move(views));
    }
  }
  lumivar::bench::NextFrame next() const {
    return [this](std::uint64_t n) {
      return n < frames.size() ? std::span<const Datagram>(frames[n]) : std::span<const Datagram>();
    };
  }
};

const PreparedStream& prepared() {
  static const PreparedStream stream;
  return stream;
}

// A socket bound to `from` (shared with whoever holds it) and connected to
// `to`, both on loopback; the sender's end.
std::unique_ptr<UdpTransport> sender_socket(std::uint16_t from, std::uint16_t to) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int share = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &share, sizeof share);
  const int big = 32 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(from);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  a.sin_port = htons(to);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return std::make_unique<UdpTransport>(fd);
}

double gbit(double bytes, double seconds) { return bytes * 8.0 / seconds / 1e9; }

// Wire megabits per second asked of the sender (0: as fast as it goes).
void BM_SessionReceive(benchmark::State& state) {
  lumivar::log::configure(*lumivar::log::Filter::parse("warn"), false);
  const double rate_bps = static_cast<double>(state.range(0)) * 1e6;
  const PreparedStream& stream = prepared();
  for (auto _ : state) {
    TestHost host{HostOptions{}};
    auto session = connect(host);
    if (!host.wait_for(3s, [](const auto& r) { return r.client_data_port != 0; })) std::abort();
    const auto rec = host.record();
    auto sender = sender_socket(rec.host_data_port, rec.client_data_port);

    std::vector<std::uint8_t> delivered(stream.frames.size(), 0);
    std::atomic<bool> sending{true};
    std::thread reader([&] {
      lumivar::core::name_this_thread("bench-reader");
      for (;;) {
        auto f = session->recv_video(300ms);
        if (f) {
          if (f->frame_index < delivered.size()) delivered[f->frame_index] = 1;
        } else if (!sending.load() || f.error().kind() != lumivar::core::CoreError::Kind::NoFrame) {
          return;
        }
      }
    });
    std::this_thread::sleep_for(50ms);  // the session settles after the handshake
    const auto cpu0 = lumivar::bench::thread_cpu();
    const long faults0 = lumivar::bench::process_minor_faults();
    // A reading half-way through, for the faults of a stream already under
    // way (the first frames warm the pools and the decode cache).
    const std::uint64_t middle = stream.frames.size() / 2;
    std::map<pid_t, lumivar::bench::ThreadCpu> at_middle;
    const auto frames = stream.next();
    const lumivar::bench::NextFrame next = [&](std::uint64_t n) {
      if (n == middle) at_middle = lumivar::bench::thread_cpu();
      return frames(n);
    };
    const auto sent = lumivar::bench::send_paced(*sender, next, rate_bps);
    // The receiver's CPU up to shortly after the last datagram: its idle
    // waiting after the stream is not part of receiving it.
    std::this_thread::sleep_for(kTail);
    const auto cpu1 = lumivar::bench::thread_cpu();
    const long faults = lumivar::bench::process_minor_faults() - faults0;
    sending = false;
    reader.join();

    std::size_t got = 0;
    double received_bytes = 0;  // wire bytes of the frames that came out
    for (std::size_t f = 0; f < delivered.size(); ++f) {
      if (!delivered[f]) continue;
      ++got;
      for (const auto& d : stream.frames[f]) received_bytes += static_cast<double>(d.size());
    }
    const double cpu = lumivar::bench::cpu_between(cpu0, cpu1, {"lumivar-", "bench-reader"});
    const double pump_cpu = lumivar::bench::cpu_between(cpu0, cpu1, {"lumivar-pool"});
    state.counters["offered_Gbit/s"] = gbit(static_cast<double>(sent.bytes), sent.seconds);
    state.counters["received_Gbit/s"] = gbit(received_bytes, sent.seconds);
    state.counters["frames_lost"] = static_cast<double>(sent.frames - got);
    state.counters["cpu_s_per_Gbit"] = cpu / (received_bytes * 8.0 / 1e9);
    // The frame pump's share: the rest is the reader, the QUIC workers and
    // the session's other threads.
    state.counters["pump_share"] = cpu > 0 ? pump_cpu / cpu : 0;
    state.counters["faults_per_frame"] = got == 0 ? 0 : static_cast<double>(faults) / static_cast<double>(got);
    // The same for the receiving threads alone (the process's count above
    // includes the sender and the test host).
    const long receiver_faults = lumivar::bench::faults_between(cpu0, cpu1, {"lumivar-", "bench-reader"});
    state.counters["receiver_faults_per_frame"] =
        got == 0 ? 0 : static_cast<double>(receiver_faults) / static_cast<double>(got);
    std::size_t got_late = 0;
    for (std::size_t f = middle; f < delivered.size(); ++f) got_late += delivered[f];
    const long late_faults = lumivar::bench::faults_between(at_middle, cpu1, {"lumivar-", "bench-reader"});
    state.counters["receiver_faults_per_frame_second_half"] =
        got_late == 0 ? 0 : static_cast<double>(late_faults) / static_cast<double>(got_late);
  }
}

// The receive floor: the same datagrams from the same sender into a plain
// socket drained by recvmmsg in batches of 32, waiting on the socket when it
// is empty as the frame pump does.
void BM_RawRecvmmsg(benchmark::State& state) {
  const double rate_bps = static_cast<double>(state.range(0)) * 1e6;
  const PreparedStream& stream = prepared();
  for (auto _ : state) {
    // The receiver: a data socket as the client opens it.
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
    const std::uint16_t from = ntohs(a.sin_port);
    auto rx_fd = lumivar::core::transport::connect_data_socket("127.0.0.1:0", "127.0.0.1:" + std::to_string(from));
    if (!rx_fd) std::abort();
    UdpTransport rx(*rx_fd);
    sockaddr_in r{};
    len = sizeof r;
    ::getsockname(*rx_fd, reinterpret_cast<sockaddr*>(&r), &len);
    ::close(probe);
    auto sender = sender_socket(from, ntohs(r.sin_port));

    std::atomic<bool> sending{true};
    std::atomic<std::uint64_t> got_datagrams{0};
    std::atomic<std::uint64_t> got_bytes{0};
    std::atomic<std::uint64_t> calls{0};
    std::thread reader([&] {
      lumivar::core::name_this_thread("bench-raw");
      std::vector<std::uint8_t> storage(32 * lumivar::core::transport::kRecvBufferBytes);
      std::vector<std::span<std::uint8_t>> bufs;
      for (std::size_t i = 0; i < 32; ++i) {
        bufs.emplace_back(storage.data() + i * lumivar::core::transport::kRecvBufferBytes,
                          lumivar::core::transport::kRecvBufferBytes);
      }
      std::vector<std::size_t> lens(32);
      auto quiet_since = Clock::now();
      for (;;) {
        auto n = rx.recv_batch(bufs, lens);
        ++calls;
        if (n && *n > 0) {
          got_datagrams += *n;
          std::uint64_t bytes = 0;
          for (std::size_t i = 0; i < *n; ++i) bytes += lens[i];
          got_bytes += bytes;
          quiet_since = Clock::now();
          continue;
        }
        if (!sending.load() && Clock::now() - quiet_since > 300ms) break;
        (void)rx.wait_readable(std::chrono::microseconds(300));
      }
    });
    std::this_thread::sleep_for(50ms);
    const auto cpu0 = lumivar::bench::thread_cpu();
    const auto sent = lumivar::bench::send_paced(*sender, stream.next(), rate_bps);
    std::this_thread::sleep_for(kTail);
    const double cpu = lumivar::bench::cpu_between(cpu0, lumivar::bench::thread_cpu(), {"bench-raw"});
    sending = false;
    reader.join();
    state.counters["offered_Gbit/s"] = gbit(static_cast<double>(sent.bytes), sent.seconds);
    state.counters["received_Gbit/s"] = gbit(static_cast<double>(got_bytes.load()), sent.seconds);
    state.counters["datagrams_lost"] = static_cast<double>(sent.datagrams - got_datagrams.load());
    state.counters["datagrams_per_call"] = static_cast<double>(got_datagrams.load()) / static_cast<double>(calls.load());
    state.counters["cpu_s_per_Gbit"] = cpu / (static_cast<double>(got_bytes.load()) * 8.0 / 1e9);
  }
}

void rates(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(2000)->Arg(3000)->Arg(4000)->Arg(5000)->Arg(6000)->Arg(8000)->Arg(0);
  b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_SessionReceive)->Apply(rates);
BENCHMARK(BM_RawRecvmmsg)->Apply(rates);

std::vector<SentFrame> make_frames(std::size_t n, std::size_t bytes) {
  std::mt19937_64 rng(1);
  std::vector<SentFrame> frames(n);
  for (std::size_t i = 0; i < n; ++i) {
    frames[i].data.resize(bytes);
    for (auto& b : frames[i].data) b = static_cast<std::uint8_t>(rng());
    frames[i].frame_index = static_cast<std::uint32_t>(i);
  }
  return frames;
}

// An idle 60 fps stream: each frame's datagrams in one burst, 16.7 ms apart.
void BM_FrameLatency(benchmark::State& state) {
  lumivar::log::configure(*lumivar::log::Filter::parse("warn"), false);
  const std::size_t n = 300;
  const auto frames = make_frames(n, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    TestHost host{HostOptions{}};
    auto session = connect(host);
    std::vector<Clock::time_point> received(n);
    std::thread reader([&] {
      for (std::size_t got = 0; got < n;) {
        auto f = session->recv_video(500ms);
        if (!f) break;
        received[f->frame_index] = Clock::now();
        ++got;
      }
    });
    std::vector<Clock::time_point> sent;
    auto due = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
      due += 16'667us;
      std::this_thread::sleep_until(due);
      host.send_frames(std::span(&frames[i], 1), {}, 0us, &sent);
    }
    reader.join();
    std::vector<double> us;
    for (std::size_t i = 0; i < n; ++i) {
      if (received[i] != Clock::time_point{}) us.push_back(std::chrono::duration<double, std::micro>(received[i] - sent[i]).count());
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us.empty() ? 0 : us[us.size() / 2];
    state.counters["p99_us"] = us.empty() ? 0 : us[us.size() * 99 / 100];
    state.counters["frames_lost"] = static_cast<double>(n - us.size());
  }
}
BENCHMARK(BM_FrameLatency)->Arg(1200)->Arg(30'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The sender hands the kernel whole frames as segmentation-offload sends,
  // as a host would; the receiving sockets still see single datagrams.
  ::setenv("LUMIVAR_GSO", "1", 0);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
