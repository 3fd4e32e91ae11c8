// Input latency of the game-controller service, over a real session on
// loopback:
//   - pad: a virtual pad's button changes at a random moment (the bench
//     thread's clock, uniformly spread over the service's 2 ms turn); the
//     service's next turn applies it to the pad just before polling SDL,
//     as SDL would find a real pad's new state there; the time runs until
//     the test host has recorded the input datagram. Split into the wait
//     for the turn and the rest (SDL event, service, session queue, QUIC).
//   - direct (the peer): the same record pushed by the bench thread
//     straight into ClientSession::send_input, timed the same way; this is
//     the path below the service (queue, input task, QUIC, loopback, the
//     host's receive).
// The host's time stamp is taken when its connection hands it the
// datagram, so both figures include the host's QUIC receive as well as
// the client's send; the difference between them is the service's share.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "client/gamepad/gamepad_types.h"
#include "core/client/client_session.h"
#include "core/support/log.h"
#include "testhost/session/host_session.h"
#include "tests/testkit/service_driver.h"
#include "tests/testkit/virtual_pad.h"
#include "bench/support/spread.h"

namespace {

using namespace std::chrono_literals;
using lumivar::core::client::ClientSession;
using lumivar::core::client::InputEvent;
using lumivar::core::client::InputKind;
using lumivar::testhost::Clock;
using lumivar::testhost::SessionRecord;
using lumivar::testhost::TestHost;
using lumivar::bench::Spread;
using lumivar::bench::spread;
using Micros = std::chrono::duration<double, std::micro>;

constexpr std::size_t kSamples = 2000;

void print(const char* what, const Spread& f) {
  std::printf("%-38s p50 %8.1f us   p99 %8.1f us   mean %8.1f us\n", what, f.p50, f.p99, f.mean);
}

std::shared_ptr<ClientSession> connect(TestHost& host) {
  lumivar::core::client::ConnectParams params;
  params.host = "127.0.0.1";
  params.port = host.port();
  params.mode = lumivar::core::Mode{1920, 1080, 60};
  auto s = ClientSession::connect(std::move(params), 10s);
  if (!s) {
    std::fprintf(stderr, "connect: %s\n", s.error().debug().c_str());
    std::exit(1);
  }
  return *s;
}

// Waits for datagram number `index` (0-based) at the host; its receive time.
Clock::time_point received(TestHost& host, std::size_t index) {
  if (!host.wait_for(5s, [&](const SessionRecord& r) { return r.datagrams.size() > index; })) {
    std::fprintf(stderr, "datagram %zu never arrived\n", index);
    std::exit(1);
  }
  return host.record().datagram_times[index];
}

}  // namespace

int main() {
  lumivar::log::configure(*lumivar::log::Filter::parse("warn"), false);
  TestHost host{lumivar::testhost::HostOptions{}};
  auto session = connect(host);
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> phase_us(0, 4000);  // two turns' worth

  std::vector<double> direct;
  std::size_t next = 0;
  for (std::size_t i = 0; i < kSamples; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(phase_us(rng)));
    const auto t0 = Clock::now();
    session->send_input(InputEvent{InputKind::GamepadButton, 0x1000, static_cast<std::int32_t>(i % 2), 0, 0});
    direct.push_back(Micros(received(host, next++) - t0).count());
  }

  std::vector<double> pad_total, pad_wait, pad_rest;
  {
    lumivar::testkit::RunningService service;
    std::unique_ptr<lumivar::testkit::VirtualPad> pad;
    service.driver().run([&] { pad = lumivar::testkit::VirtualPad::attach(lumivar::testkit::kDualSense); });
    if (!pad) return 1;
    for (int s = 0; s < lumivar::testkit::VirtualPad::kPrimeSteps; ++s) service.driver().run([&, s] { pad->prime(s); });
    service.send(lumivar::client::gamepad::AttachCmd{session});
    service.driver().sync();
    if (host.record().datagrams.size() != next) {
      std::fprintf(stderr, "unexpected datagrams after attach\n");
      return 1;
    }
    for (std::size_t i = 0; i < kSamples; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(phase_us(rng)));
      const auto t0 = Clock::now();
      Clock::time_point applied;
      service.driver().run([&, down = i % 2 == 0] {
        applied = Clock::now();
        pad->button(0, down);
      });
      const auto at_host = received(host, next++);
      pad_total.push_back(Micros(at_host - t0).count());
      pad_wait.push_back(Micros(applied - t0).count());
      pad_rest.push_back(Micros(at_host - applied).count());
    }
    service.stop();
  }

  std::printf("input latency to the test host on loopback, %zu samples each\n", kSamples);
  const Spread total = spread(pad_total);
  const Spread peer = spread(direct);
  print("pad change -> host (service path)", total);
  print("  of which: wait for the service turn", spread(pad_wait));
  print("  of which: SDL poll -> host", spread(pad_rest));
  print("send_input -> host (peer, no service)", peer);
  std::printf("ratio service path / peer: p50 %.1fx   p99 %.1fx\n", total.p50 / peer.p50, total.p99 / peer.p99);
  return 0;
}
