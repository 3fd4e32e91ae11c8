// Through the full session on loopback (QUIC handshake, encrypted GF(2^8)
// data plane, frame pump, video queue):
//   - the video rate the client receives with no frame lost, against the
//     raw loopback UDP rate of as many datagrams of the same size in the
//     same run (the host's datagrams are sliced and sealed beforehand, so
//     the sender does not set the pace);
//   - the time from a frame's last datagram leaving the host to
//     recv_video returning it (p50/p99), against the pump's 300 us idle
//     sleep.

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/client/client_session.h"
#include "core/support/log.h"
#include "core/transport/udp_transport.h"
#include "testhost/session/host_session.h"

namespace {

using namespace std::chrono_literals;
using lumivar::core::Mode;
using lumivar::core::client::ClientSession;
using lumivar::testhost::Clock;
using lumivar::testhost::HostOptions;
using lumivar::testhost::SentFrame;
using lumivar::testhost::TestHost;

constexpr std::size_t kFrameBytes = 250'000;
constexpr std::size_t kRateFrames = 400;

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

std::shared_ptr<ClientSession> connect(TestHost& host) {
  auto s = ClientSession::connect({.host = "127.0.0.1", .port = host.port(), .mode = Mode{1920, 1080, 60}}, 10s);
  if (!s) std::abort();
  return *s;
}

// Frames paced at `mbit` megabits per second (0: as fast as the host sends).
void BM_SessionVideoRate(benchmark::State& state) {
  lumivar::log::configure(*lumivar::log::Filter::parse("warn"), false);
  const double mbit = static_cast<double>(state.range(0));
  const auto frames = make_frames(kRateFrames, kFrameBytes);
  for (auto _ : state) {
    TestHost host{HostOptions{}};
    auto session = connect(host);
    std::atomic<std::size_t> delivered{0};
    std::thread reader([&] {
      while (delivered.load() < frames.size()) {
        auto f = session->recv_video(500ms);
        if (!f) break;
        ++delivered;
      }
    });
    std::vector<std::vector<lumivar::testhost::Bytes>> wire;
    for (const auto& f : frames) wire.push_back(host.prepare_frames(std::span(&f, 1), {}));
    const auto gap = mbit > 0 ? std::chrono::duration<double>(kFrameBytes * 8 / (mbit * 1e6)) : std::chrono::duration<double>(0);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(gap * static_cast<double>(i));
      while (Clock::now() < due) std::this_thread::yield();
      host.send_prepared(wire[i]);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    reader.join();
    state.counters["offered_gbit_s"] = static_cast<double>(frames.size() * kFrameBytes) * 8 / seconds / 1e9;
    state.counters["frames_lost"] = static_cast<double>(frames.size() - delivered.load());
  }
}
BENCHMARK(BM_SessionVideoRate)->Arg(1000)->Arg(2000)->Arg(3000)->Arg(4000)->Arg(5000)->Arg(6000)->Arg(8000)->Arg(0)
    ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: the same number of datagrams of the same size between two
// plain loopback UDP sockets, drained in batches.
void BM_LoopbackUdpLimit(benchmark::State& state) {
  const std::size_t shard_bytes = 1200 + 40 + 24;
  const std::size_t datagrams = kRateFrames * ((kFrameBytes + 1199) / 1200) * 5 / 4;
  for (auto _ : state) {
    auto rx_fd = lumivar::core::transport::connect_data_socket("127.0.0.1:0", "127.0.0.1:9");
    if (!rx_fd) std::abort();
    lumivar::core::transport::UdpTransport rx(*rx_fd);
    sockaddr_storage rx_addr{};
    socklen_t len = sizeof rx_addr;
    ::getsockname(*rx_fd, reinterpret_cast<sockaddr*>(&rx_addr), &len);
    const int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage tx_addr = rx_addr;
    reinterpret_cast<sockaddr_in*>(&tx_addr)->sin_port = 0;
    ::bind(tx, reinterpret_cast<sockaddr*>(&tx_addr), len);
    socklen_t tl = sizeof tx_addr;
    ::getsockname(tx, reinterpret_cast<sockaddr*>(&tx_addr), &tl);
    // The receiver must be connected to the sender's port to accept it.
    ::connect(*rx_fd, reinterpret_cast<sockaddr*>(&tx_addr), tl);
    ::connect(tx, reinterpret_cast<sockaddr*>(&rx_addr), len);

    std::atomic<std::size_t> got{0};
    std::atomic<bool> done{false};
    std::thread reader([&] {
      std::vector<std::vector<std::uint8_t>> storage(32, std::vector<std::uint8_t>(2049));
      std::vector<std::span<std::uint8_t>> bufs(storage.begin(), storage.end());
      std::vector<std::size_t> lens(32);
      while (!done.load()) {
        auto n = rx.recv_batch(bufs, lens);
        if (n && *n > 0) {
          got += *n;
        } else {
          std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
      }
    });
    std::vector<std::uint8_t> payload(shard_bytes, 0x5A);
    std::array<mmsghdr, 64> msgs{};
    std::array<iovec, 64> iov{};
    for (std::size_t i = 0; i < 64; ++i) {
      iov[i] = iovec{payload.data(), payload.size()};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const auto start = Clock::now();
    for (std::size_t at = 0; at < datagrams;) {
      const int sent = ::sendmmsg(tx, msgs.data(), static_cast<unsigned>(std::min<std::size_t>(64, datagrams - at)), 0);
      if (sent > 0) {
        at += static_cast<std::size_t>(sent);
      } else {
        std::this_thread::yield();
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(100ms);
    done = true;
    reader.join();
    ::close(tx);
    state.counters["offered_gbit_s"] = static_cast<double>(datagrams * shard_bytes) * 8 / seconds / 1e9;
    state.counters["lost_pct"] = 100.0 * static_cast<double>(datagrams - got.load()) / static_cast<double>(datagrams);
  }
}
BENCHMARK(BM_LoopbackUdpLimit)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameLatency(benchmark::State& state) {
  lumivar::log::configure(*lumivar::log::Filter::parse("warn"), false);
  const std::size_t n = 2000;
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
    for (std::size_t i = 0; i < n; ++i) {
      host.send_frames(std::span(&frames[i], 1), {}, 0us, &sent);
      std::this_thread::sleep_for(1ms);
    }
    reader.join();
    std::vector<double> us;
    for (std::size_t i = 0; i < n; ++i) {
      if (received[i] != Clock::time_point{}) us.push_back(std::chrono::duration<double, std::micro>(received[i] - sent[i]).count());
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["idle_sleep_us"] = 300;
    state.counters["frames_lost"] = static_cast<double>(n - us.size());
  }
}
BENCHMARK(BM_FrameLatency)->Arg(1200)->Arg(30'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
