/*
 * Plays the host's side of a streaming session for tests. TestHost accepts QUIC connections on its
 * own io thread, and SessionHost runs the handshake for each: hello, Welcome with the UDP data
 * port, the client's port announcement, then a loop answering control messages. What the client
 * does is collected in a record that test threads read or wait on. Those threads also send video
 * frames over the UDP socket, with chosen losses, damage, duplicates and reordering. One mutex
 * guards the record and session handles, another the data socket, sealer and sequence counter;
 * frames can be sent once the client's port is known.
 */
#include "testhost/session/host_session.h"

#include "core/support/byte_order.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>
#include <cerrno>
#include <future>
#include <random>

#include <asio/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/client/control_stream.h"
#include "core/fec/gf16_codec.h"
#include "core/quic/quic.h"
#include "core/reed_solomon/gf8_codec.h"
#include "core/session/frame_slicer.h"
#include "testhost/event_log.h"
#include "testhost/seal/host_seal.h"

#include <nlohmann/json.hpp>

namespace lumivar::testhost {
namespace {

using core::client::async_read_control_frame;
using core::client::async_write_control_frame;

Bytes control_header(std::uint8_t type) { return Bytes{'L', 'M', 'V', 'c', type}; }
// The length test comes first, so the magic and type bytes are there to read; callers pass a
// length of at least 5. A known type with another length does not match and ends up counted as
// unknown.
bool is_control(std::span<const std::uint8_t> m, std::uint8_t type, std::size_t len) {
  return m.size() == len && std::equal(m.begin(), m.begin() + 4, "LMVc") && m[4] == type;
}

std::uint64_t wall_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace

// Packs the fields in wire order, integers in little-endian form. append_le is given no width, so
// a field's type sets its size on the wire, and changing a type in WelcomeOptions changes the
// message. The port is expected in host byte order.
Bytes encode_welcome(const WelcomeOptions& w, std::uint16_t data_port) {
  Bytes m{'L', 'M', 'V', '1'};
  core::bytes::append_le(m, w.header_word);
  core::bytes::append_le(m, data_port);
  core::bytes::append_le(m, w.mode.width);
  core::bytes::append_le(m, w.mode.height);
  core::bytes::append_le(m, w.mode.refresh_hz);
  m.push_back(w.fec_scheme);
  m.push_back(w.recovery_percent);
  core::bytes::append_le(m, w.max_data_per_block);
  core::bytes::append_le(m, w.shard_payload);
  m.push_back(w.encrypt ? 1 : 0);
  m.insert(m.end(), w.session_key.begin(), w.session_key.end());
  core::bytes::append_le(m, w.session_id);
  m.insert(m.end(), w.tail.begin(), w.tail.end());
  return m;
}

struct SessionHost::Impl {
  // Points at the options_ member of the owning SessionHost, so it holds only while that object
  // stays at its address.
  HostOptions* options = nullptr;
  asio::any_io_executor ex;

  // Guards the fields from here down to `stream`. It is never held across a co_await, which could
  // otherwise block the io thread against itself.
  std::mutex mutex;
  std::condition_variable changed;
  SessionRecord rec;
  std::size_t accepted = 0;
  bool approved = false;
  bool shutting_down = false;
  core::Mode host_mode;  // written under `mutex`
  core::quic::Connection connection;
  core::quic::Stream stream;

  // The data plane, used by the io thread (speed tests) and by callers.
  std::mutex data_mutex;
  // Stays -1 until the first hello has been handled; the senders check for that.
  int data_fd = -1;
  // Empty when the Welcome announces no encryption, in which case wrap passes plaintext through.
  std::optional<HostSealer> sealer;
  std::uint64_t next_seq = 0;

  void emit(const std::string& event, nlohmann::ordered_json fields = nlohmann::ordered_json::object()) {
    if (options->event_sink) options->event_sink(event, std::move(fields));
  }

  // Runs f under the mutex, so f must not call anything that takes it again. The notification
  // makes wait_for test its condition anew.
  void update(const std::function<void(SessionRecord&)>& f) {
    {
      std::lock_guard lock(mutex);
      f(rec);
    }
    changed.notify_all();
  }

  // prepare_frames: keep instead of sending (callers do not prepare while a
  // speed test sends probe traffic).
  std::vector<Bytes>* capture = nullptr;

  // The caller holds data_mutex. The socket must be connected, since no address is given here; on
  // failure errno is left for the caller to judge.
  bool send_data(const Bytes& datagram) {
    if (capture) {
      capture->push_back(datagram);
      return true;
    }
    return ::send(data_fd, datagram.data(), datagram.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(datagram.size());
  }
  // Uses up a sequence number per sealed datagram, even if sending it then fails, so data_mutex
  // must be held here too.
  Bytes wrap(const Bytes& plaintext) {
    return sealer ? sealer->seal(next_seq++, plaintext) : plaintext;
  }

  // The connection, stream and hello are taken by value so that they live in the coroutine frame
  // across its suspensions. When it ends, the data socket stays open until the next session or the
  // destructor closes it.
  asio::awaitable<void> serve(core::quic::Connection conn, core::quic::Stream s, Bytes hello) {
    {
      std::lock_guard lock(mutex);
      ++accepted;
      // A new connection starts with an empty record, while `accepted` keeps counting across
      // connections.
      rec = SessionRecord{};
      connection = conn;
      stream = s;
      host_mode = options->welcome.mode;
    }
    changed.notify_all();
    // The dump is made first because the update below moves the bytes away.
    emit("hello", {{"bytes", hex(hello)}});
    update([&](SessionRecord& r) { r.hello = std::move(hello); });

    // The host's data socket; its port goes into the Welcome.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one at bind, and getsockname then writes it
    // back into `a`.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // 8 MiB, so that a burst of shards can queue; the kernel may grant less.
    const int big = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    {
      // Socket, counter and sealer are swapped as one step under the lock, so no sender can pair
      // the new socket with the old session's key or count.
      std::lock_guard lock(data_mutex);
      if (data_fd >= 0) ::close(data_fd);
      data_fd = fd;
      next_seq = 0;
      sealer.reset();
      if (options->welcome.encrypt) {
        sealer.emplace(options->welcome.session_key, static_cast<std::uint32_t>(options->welcome.session_id));
      }
    }

    // Hold the Welcome for the operator, or for the delay.
    asio::steady_timer timer(ex);
    const auto start = Clock::now();
    for (;;) {
      {
        // Polled every 5 ms, with the lock released before the wait. With await_approval set the
        // delay plays no part, and an approval is not cleared here, so it also holds for later
        // connections.
        std::lock_guard lock(mutex);
        if (shutting_down) co_return;
        if (options->await_approval ? approved : Clock::now() - start >= options->welcome_delay) break;
      }
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (!co_await async_write_control_frame(s, encode_welcome(options->welcome, ntohs(a.sin_port)))) co_return;

    auto announce = co_await async_read_control_frame(s);
    // Six bytes, with the client's port in the last two.
    if (!announce || announce->size() != 6) co_return;
    const std::uint16_t client_port = core::bytes::read_le<std::uint16_t>(*announce, 4);
    // Keeps the loopback address and changes the port: the client is expected on the same machine.
    sockaddr_in c = a;
    c.sin_port = htons(client_port);
    {
      // Senders on other threads use the socket under this lock; a later
      // connection may also have closed and replaced it meanwhile.
      std::lock_guard lock(data_mutex);
      if (data_fd == fd) ::connect(fd, reinterpret_cast<sockaddr*>(&c), sizeof c);
    }
    emit("port_announce", {{"port", client_port}});
    // Recorded after the connect, so a test that waits for this port can send at once.
    update([&](SessionRecord& r) { r.client_data_port = client_port; });

    // Messages are handled one at a time, so replies leave in the order of the requests, and a
    // running speed test holds up whatever follows it.
    for (;;) {
      auto message = co_await async_read_control_frame(s);
      if (!message) co_return;
      if (!co_await handle(s, *message)) co_return;
    }
  }

  // Returns false only when a reply could not be written, which ends the session. Ignored and
  // unknown messages return true.
  asio::awaitable<bool> handle(core::quic::Stream& s, const Bytes& m) {
    const std::int64_t offset = options->clock_offset_ns;
    if (is_control(m, 0x30, 13)) {
      std::size_t n = 0;
      update([&](SessionRecord& r) { n = ++r.clock_probes; });
      emit("clock_probe", {{"n", n}});
      // The offset may be negative: the unsigned addition wraps, so -1000 takes 1000 ns off the
      // clock.
      const std::uint64_t t2 = wall_ns() + static_cast<std::uint64_t>(offset);
      // The first probe gets a mode reply in place of its clock reply, so the client meets a
      // message it did not ask for.
      if (options->foreign_clock_reply && n == 1) {
        Bytes reply = control_header(0x02);
        reply.push_back(1);
        core::bytes::append_le(reply, host_mode.width);
        core::bytes::append_le(reply, host_mode.height);
        core::bytes::append_le(reply, host_mode.refresh_hz);
        co_return (co_await async_write_control_frame(s, reply)).has_value();
      }
      // With a limit of 3, probes 1 to 3 are answered and later ones are only counted. A limit
      // below 8 also keeps `running` from being set, as that happens further down.
      if (options->clock_replies && n > *options->clock_replies) co_return true;
      Bytes reply = control_header(0x31);
      // The client's own timestamp goes back unchanged, followed by the host's times of receipt
      // and of reply. The last one is read just before the write to leave little delay unaccounted
      // for.
      core::bytes::append_le(reply, core::bytes::read_le<std::uint64_t>(m, 5));
      core::bytes::append_le(reply, t2);
      core::bytes::append_le(reply, wall_ns() + static_cast<std::uint64_t>(offset));
      if (n >= 8) update([](SessionRecord& r) { r.running = true; });
      co_return (co_await async_write_control_frame(s, reply)).has_value();
    }
    if (is_control(m, 0x04, 9)) {
      emit("loss_report", {{"ppm", core::bytes::read_le<std::uint32_t>(m, 5)}});
      update([&](SessionRecord& r) { r.loss_reports.push_back({core::bytes::read_le<std::uint32_t>(m, 5), Clock::now()}); });
      co_return true;
    }
    // Nothing is sent in answer; the test watches the count and decides when to send a keyframe.
    if (is_control(m, 0x03, 5)) {
      emit("keyframe_request");
      update([](SessionRecord& r) {
        ++r.keyframe_requests;
        r.keyframe_request_times.push_back(Clock::now());
      });
      co_return true;
    }
    if (is_control(m, 0x01, 17)) {
      const core::Mode wanted{core::bytes::read_le<std::uint32_t>(m, 5), core::bytes::read_le<std::uint32_t>(m, 9), core::bytes::read_le<std::uint32_t>(m, 13)};
      emit("switch_mode", {{"width", wanted.width}, {"height", wanted.height}, {"refresh_hz", wanted.refresh_hz},
            {"accepted", options->accept_mode_switch}});
      update([&](SessionRecord& r) { r.mode_switches.push_back(wanted); });
      if (options->accept_mode_switch) {
        // A video sender reads it between frames.
        std::lock_guard lock(mutex);
        host_mode = wanted;
      }
      Bytes reply = control_header(0x02);
      // The reply carries the mode now in force: the requested one if accepted, otherwise the old
      // one.
      reply.push_back(options->accept_mode_switch ? 1 : 0);
      core::bytes::append_le(reply, host_mode.width);
      core::bytes::append_le(reply, host_mode.height);
      core::bytes::append_le(reply, host_mode.refresh_hz);
      co_return (co_await async_write_control_frame(s, reply)).has_value();
    }
    if (is_control(m, 0x20, 13)) {
      // The target rate is recorded but does not pace the burst; the options fix the number and
      // size of datagrams.
      const std::uint32_t target = core::bytes::read_le<std::uint32_t>(m, 5);
      const std::uint32_t duration = core::bytes::read_le<std::uint32_t>(m, 9);
      emit("speed_test", {{"target_kbps", target}, {"duration_ms", duration}});
      update([&](SessionRecord& r) { r.speed_tests.emplace_back(target, duration); });
      if (options->speed_test_lead_in.count() > 0) {
        asio::steady_timer lead_in(ex, options->speed_test_lead_in);
        co_await lead_in.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      std::uint32_t sent = 0;
      std::uint32_t dropped = 0;
      {
        // Held for the whole burst, so frames from other threads wait and do not mix with the
        // probes.
        std::lock_guard lock(data_mutex);
        Bytes probe(options->speed_test_datagram_bytes, 0xA5);
        for (std::size_t i = 0; i < options->speed_test_datagrams; ++i) {
          if (send_data(wrap(probe))) {
            ++sent;
          } else {
            ++dropped;
          }
          // A short pause after every 64 datagrams gives the receiver time to drain: 1000
          // datagrams make 15 pauses, at least 3 ms in all.
          if (i % 64 == 63) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
      // Let the client's pump take the last of them before the result.
      asio::steady_timer settle(ex, std::chrono::milliseconds(100));
      co_await settle.async_wait(asio::as_tuple(asio::use_awaitable));
      if (!options->answer_speed_tests) co_return true;
      Bytes result = control_header(0x21);
      // Counts plaintext bytes, without the sealing overhead, and multiplies in 64 bits.
      core::bytes::append_le(result, std::uint64_t{sent} * options->speed_test_datagram_bytes);
      core::bytes::append_le(result, options->speed_test_host_value);
      core::bytes::append_le(result, options->speed_test_reported_duration_ms.value_or(duration));
      // Phantom datagrams raise the count but not the byte total: 900 sent plus 100 phantoms
      // reports 1000, which looks to the client like 100 lost.
      core::bytes::append_le(result, sent + options->speed_test_phantom_datagrams);
      core::bytes::append_le(result, dropped);
      co_return (co_await async_write_control_frame(s, result)).has_value();
    }
    emit("unknown_control_message", {{"bytes", hex(m)}});
    update([](SessionRecord& r) { ++r.unknown_messages; });
    co_return true;
  }
};

SessionHost::SessionHost(asio::any_io_executor ex, HostOptions options)
    : impl_(std::make_unique<Impl>()), options_(std::move(options)) {
  impl_->options = &options_;
  impl_->ex = std::move(ex);
}

// Takes no lock, so serving and sending must have ended. TestHost sees to the io thread by joining
// it before this base destructor runs.
SessionHost::~SessionHost() {
  if (impl_->data_fd >= 0) ::close(impl_->data_fd);
}

asio::awaitable<void> SessionHost::serve(core::quic::Connection conn, core::quic::Stream control, Bytes hello) {
  return impl_->serve(std::move(conn), std::move(control), std::move(hello));
}

// The time is taken before the mutex, so waiting for the lock does not shift it. Datagrams and
// times share their indexes.
void SessionHost::record_datagram(Bytes datagram) {
  const auto at = Clock::now();
  impl_->update([&](SessionRecord& r) {
    r.datagrams.push_back(std::move(datagram));
    r.datagram_times.push_back(at);
  });
}

void SessionHost::record_close(const core::quic::CloseInfo& info) {
  impl_->update([&](SessionRecord& r) {
    r.closed = true;
    r.close_code = info.code;
    r.close_reason = info.reason;
    r.close_origin = close_origin_name(info.origin);
  });
}

// Ends a session still waiting to send its Welcome, at its next poll. Sessions past that point do
// not look at the flag.
void SessionHost::shutdown() {
  std::lock_guard lock(impl_->mutex);
  impl_->shutting_down = true;
}

// After this, send_datagram returns false and close_session does nothing.
void SessionHost::forget_connection() {
  std::lock_guard lock(impl_->mutex);
  impl_->connection = {};
  impl_->stream = {};
}

// The base is built from io's executor, so io has to exist before SessionHost does. Port 0 lets
// the kernel choose, and the real port is read back. The work guard and accept loop are in place
// before the thread starts, so run() has work and does not return early.
TestHost::TestHost(HostOptions options) : SessionHost(io.get_executor(), std::move(options)) {
  auto identity = core::client::generate_client_identity();
  if (!identity) std::abort();
  fingerprint_ = *core::client::cert_fingerprint(identity->cert_pem);
  auto listening = core::quic::ServerEndpoint::listen(
      io.get_executor(), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0),
      core::quic::IdentityPem{identity->cert_pem, identity->key_pem});
  if (!listening) std::abort();
  endpoint_.emplace(std::move(*listening));
  port_ = endpoint_->local_endpoint().port();
  work_.emplace(io.get_executor());
  asio::co_spawn(io, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io.run(); });
}

TestHost::~TestHost() {
  std::promise<void> done;
  // The endpoint is torn down on the io thread, where the accept loop uses it. Waiting for the
  // result means the host must not be destroyed from that thread.
  asio::post(io, [this, &done] {
    forget_connection();
    endpoint_->shutdown();
    endpoint_.reset();
    done.set_value();
  });
  done.get_future().wait();
  // Let the endpoint's release run on its strand.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  work_.reset();
  // Drops what is still pending, so run() returns even if coroutines are waiting on a client.
  io.stop();
  thread_.join();
}

asio::awaitable<void> TestHost::accept_loop() {
  while (auto conn = co_await endpoint_->accept()) {
    // Served in a coroutine of its own, so a client that stalls in its handshake does not block
    // the next one.
    asio::co_spawn(io, serve_connection(std::move(*conn)), asio::detached);
  }
}

asio::awaitable<void> TestHost::serve_connection(core::quic::Connection conn) {
  // The lambda takes its values as parameters because a coroutine copies those into its frame,
  // while captures would die with the temporary lambda. Both helpers start before the control
  // stream is awaited, so datagrams and a close are noticed even without a hello.
  asio::co_spawn(
      io,
      [](core::quic::Connection c, SessionHost* host) -> asio::awaitable<void> {
        while (auto d = co_await c.recv_datagram()) host->record_datagram(std::move(*d));
      }(conn, this),
      asio::detached);
  asio::co_spawn(
      io,
      [](core::quic::Connection c, SessionHost* host) -> asio::awaitable<void> {
        host->record_close(co_await c.closed());
      }(conn, this),
      asio::detached);
  auto control = co_await conn.accept_bi();
  if (!control) co_return;
  auto hello = co_await async_read_control_frame(*control);
  if (!hello) co_return;
  co_await serve(conn, std::move(*control), std::move(*hello));
}

void SessionHost::approve() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->approved = true;
  }
  impl_->changed.notify_all();
}

// The condition runs under the mutex and must not call methods that lock it, such as record(). It
// is tested before waiting, and the result is false if it still fails when the time is up.
bool SessionHost::wait_for(std::chrono::milliseconds max, const std::function<bool(const SessionRecord&)>& done) {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, max, [&] { return done(impl_->rec); });
}

bool SessionHost::wait_running(std::chrono::milliseconds max) {
  return wait_for(max, [](const SessionRecord& r) { return r.running; });
}

SessionRecord SessionHost::record() {
  std::lock_guard lock(impl_->mutex);
  return impl_->rec;
}

std::size_t SessionHost::sessions_accepted() {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

// Reads the count without copying the whole record, which suits a sender that asks between frames.
std::size_t SessionHost::keyframe_requests() {
  std::lock_guard lock(impl_->mutex);
  return impl_->rec.keyframe_requests;
}

core::Mode SessionHost::current_mode() {
  std::lock_guard lock(impl_->mutex);
  return impl_->host_mode;
}

// The same shifted clock that the probe replies use, so capture times taken from it match what the
// client measures.
std::uint64_t SessionHost::host_clock_ns() const { return wall_ns() + static_cast<std::uint64_t>(options_.clock_offset_ns); }

// Slices each frame into shards, picks the faults, then seals and sends what remains. The same
// seed, frames and options repeat the same choices. A false return may come after earlier frames
// have already gone out. data_mutex is held throughout, including the gaps between frames.
bool SessionHost::send_frames(std::span<const SentFrame> frames, const Faults& faults, std::chrono::microseconds frame_gap,
                           std::vector<Clock::time_point>* last_sent) {
  const WelcomeOptions& w = options_.welcome;
  core::reed_solomon::Gf8Codec gf8;
  core::fec::Gf16Codec gf16;
  const core::fec::FecCodec& codec = w.fec_scheme == 1 ? static_cast<const core::fec::FecCodec&>(gf16) : gf8;
  const core::session::SliceParams params{w.shard_payload, w.max_data_per_block, w.recovery_percent};
  std::mt19937_64 rng(faults.seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);

  std::lock_guard lock(impl_->data_mutex);
  if (impl_->data_fd < 0) return false;
  for (const SentFrame& f : frames) {
    auto shards = core::session::slice_frame(f.data, {f.frame_index, f.capture_time_ns, f.flags}, params, codec);
    if (!shards) return false;
    // Losses per block stay within what its recovery shards rebuild.
    std::vector<bool> lost(shards->size(), false);
    std::vector<bool> corrupt(shards->size(), false);
    // Rounded up, and at least one shard for an empty frame: 3000 bytes at 1200 per shard make 3.
    // The index arithmetic below relies on the slicer putting each block's data shards first and
    // its recovery shards right after.
    const std::size_t data_total = std::max<std::size_t>(1, (f.data.size() + w.shard_payload - 1) / w.shard_payload);
    const bool broken = std::find(faults.break_frames.begin(), faults.break_frames.end(), f.frame_index) !=
                        faults.break_frames.end();
    std::size_t at = 0;
    for (std::size_t d0 = 0; d0 < data_total; d0 += w.max_data_per_block) {
      const std::size_t d = std::min<std::size_t>(w.max_data_per_block, data_total - d0);
      const std::size_t r = core::session::recovery_for(d, w.recovery_percent);
      if (broken && d0 == 0) {
        // One loss more than the recovery shards can repair: with 20 data and 4 recovery shards, 5
        // are dropped and 19 remain where 20 are needed.
        std::fill(lost.begin(), lost.begin() + static_cast<std::ptrdiff_t>(r + 1), true);
        at += d + r;
        continue;
      }
      // Losses and corruptions draw on one budget, since a corrupted shard fails authentication
      // and is lost to the client as well. With a loss rate of 1 the first r shards of the block
      // go and the rest pass.
      std::size_t budget = r;
      for (std::size_t i = at; i < at + d + r; ++i) {
        if (budget == 0) break;
        if (unit(rng) < faults.loss) {
          lost[i] = true;
          --budget;
        } else if (w.encrypt && unit(rng) < faults.corrupt) {
          corrupt[i] = true;
          --budget;
        }
      }
      at += d + r;
    }
    std::vector<Bytes> wire;
    for (std::size_t i = 0; i < shards->size(); ++i) {
      // Skipped before sealing, so a lost shard leaves no gap in the sequence numbers.
      if (lost[i]) continue;
      Bytes sealed = impl_->wrap((*shards)[i]);
      // Flipped after sealing. A sealed datagram has at least 24 bytes, so the middle one lies
      // beyond the 8 sequence bytes.
      if (corrupt[i]) sealed[sealed.size() / 2] ^= 0x40;
      // The copy carries the same sequence number, so the client sees an exact repeat.
      if (unit(rng) < faults.duplicate) wire.push_back(sealed);
      wire.push_back(std::move(sealed));
    }
    // Shuffles within one frame; datagrams of different frames do not mix.
    if (faults.reorder) std::shuffle(wire.begin(), wire.end(), rng);
    for (const Bytes& d : wire) {
      // A full socket buffer is waited out, so that the sender never loses
      // what the faults did not choose to lose.
      while (!impl_->send_data(d)) {
        if (errno != ENOBUFS && errno != EAGAIN) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
    if (last_sent) last_sent->push_back(Clock::now());
    if (frame_gap.count() > 0) std::this_thread::sleep_for(frame_gap);
  }
  return true;
}

// Needs a session whose data socket is open, otherwise the result is empty. Sequence numbers are
// taken here and not at sending, so the datagrams belong to the current session. No other sender
// may run meanwhile, as its datagrams would be captured too.
std::vector<Bytes> SessionHost::prepare_frames(std::span<const SentFrame> frames, const Faults& faults) {
  std::vector<Bytes> out;
  // The sender itself, with its datagrams kept instead of sent.
  impl_->capture = &out;
  send_frames(frames, faults);
  impl_->capture = nullptr;
  return out;
}

bool SessionHost::send_prepared(std::span<const Bytes> datagrams) {
  std::lock_guard lock(impl_->data_mutex);
  if (impl_->data_fd < 0) return false;
  constexpr std::size_t kBatch = 64;
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  for (std::size_t at = 0; at < datagrams.size();) {
    const std::size_t n = std::min(kBatch, datagrams.size() - at);
    for (std::size_t i = 0; i < n; ++i) {
      // iovec has no const form; sendmmsg just reads the bytes.
      iov[i] = iovec{const_cast<std::uint8_t*>(datagrams[at + i].data()), datagrams[at + i].size()};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int sent = ::sendmmsg(impl_->data_fd, msgs.data(), static_cast<unsigned>(n), MSG_NOSIGNAL);
    // An error means that not even the first datagram of the batch went out, so the retry starts
    // from the same position.
    if (sent < 0) {
      if (errno != ENOBUFS && errno != EAGAIN) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      continue;
    }
    // The kernel may take part of a batch: if it accepts 40 of 64, the next batch starts at the
    // 41st.
    at += static_cast<std::size_t>(sent);
  }
  return true;
}

bool SessionHost::send_datagram(Bytes datagram) {
  core::quic::Connection conn;
  {
    // The handle is copied under the lock and used outside it, so the mutex is not held while QUIC
    // sends.
    std::lock_guard lock(impl_->mutex);
    conn = impl_->connection;
  }
  return conn && conn.send_datagram(std::move(datagram)).has_value();
}

bool SessionHost::send_control(Bytes message) {
  core::quic::Stream s;
  {
    std::lock_guard lock(impl_->mutex);
    s = impl_->stream;
  }
  // Lives on this stack, which is sound because the function blocks until the coroutine has set
  // it. For the same reason it must not be called from the io thread, which has to run that
  // coroutine.
  std::promise<bool> done;
  asio::co_spawn(
      impl_->ex,
      [](core::quic::Stream stream, Bytes m, std::promise<bool>* out) -> asio::awaitable<void> {
        out->set_value((co_await async_write_control_frame(stream, m)).has_value());
      }(s, std::move(message), &done),
      asio::detached);
  return done.get_future().get();
}

void SessionHost::close_session(std::string reason) {
  core::quic::Connection conn;
  {
    std::lock_guard lock(impl_->mutex);
    conn = impl_->connection;
  }
  // Closes with code 0, and does nothing when there is no connection.
  if (conn) conn.close(0, reason);
}

}  // namespace lumivar::testhost
