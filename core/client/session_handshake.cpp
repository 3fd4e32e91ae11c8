#include "core/client/session_handshake.h"

// GCC 14 pairs the sized operator delete of Asio's coroutine frames with the
// wrong allocation function when it inlines this file's large coroutines and
// warns about a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <cstring>
#include <format>

#include <asio/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/client/control_stream.h"
#include "core/client/control_task.h"
#include "core/client/host_connection.h"
#include "core/client/datagram_tasks.h"
#include "core/client/frame_pump.h"
#include "core/client/hello.h"
#include "core/client/port_announce.h"
#include "core/client/preference_words.h"
#include "core/client/udp_endpoint.h"
#include "core/session/data_session.h"
#include "core/support/log.h"
#include "core/transport/hole_punch.h"
#include "core/transport/udp_transport.h"

namespace lumivar::core::client {
namespace {

constexpr std::string_view kLog = "lumivar_core::client";

std::uint64_t wall_clock_ns() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// What the handshake has built by the time it reports success.
struct Started {
  quic::ClientEndpoint endpoint;
  quic::Connection connection;
  quic::Stream stream;
  std::shared_ptr<ControlInbox> inbox;
  std::optional<session::DataSession> data;
  ConnectReady ready;
};

// Up to eight probe rounds; the probe ends at the first failed write,
// failed read, foreign message or a round without a reply within 2 s.
asio::awaitable<std::int64_t> clock_probe(quic::Stream& stream, ControlInbox& inbox) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<ClockSample> samples;
  auto executor = co_await asio::this_coro::executor;
  for (std::size_t round = 0; round < kMaxClockRounds; ++round) {
    if (!co_await async_write_control_frame(stream, encode_clock_probe(wall_clock_ns()))) break;
    // Only the wake-up races the deadline, so a reply that lands at the
    // deadline stays in the inbox.
    asio::steady_timer deadline(executor, kClockRoundDeadline);
    bool expired = false;
    while (!inbox.ready()) {
      auto woke = co_await (inbox.wait_ready() || deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (woke.index() != 0 || !std::get<0>(woke)) {
        expired = true;
        break;
      }
    }
    if (expired) break;
    auto message = co_await inbox.next();
    if (!message || !*message) break;
    const std::uint64_t t4 = wall_clock_ns();
    const auto reply = parse_clock_reply(**message);
    if (!reply) break;  // discarded
    samples.push_back(ClockSample{reply->client_time_ns, reply->host_receive_ns, reply->host_send_ns, t4});
  }
  co_return conclude_clock_probe(samples);
}

// The Hello: what the client asks for.
asio::awaitable<Result<void>> send_hello(quic::Stream& stream, const ConnectParams& p) {
  Hello hello;
  hello.mode = p.mode;
  hello.compositor = p.compositor;
  hello.gamepad = p.gamepad;
  hello.bitrate_kbps = p.bitrate_kbps;
  hello.extra = p.extra;
  hello.extra_flag = p.extra_flag;
  hello.audio_channels = p.audio_channels;
  if (auto sent = co_await async_write_control_frame(stream, encode_hello(hello)); !sent) {
    co_return fail(quic::to_core_error(sent.error()));
  }
  co_return Result<void>{};
}

// The Welcome. Only the connection's idle time-out bounds this wait: a host
// waiting for its operator's approval answers only then.
asio::awaitable<Result<Welcome>> receive_welcome(quic::Stream& stream) {
  auto message = co_await async_read_control_frame(stream);
  if (!message) co_return fail(quic::to_core_error(message.error()));
  co_return parse_welcome(*message);
}

void log_host_resolution(const HostStreamInfo& info) {
  if (info.compositor != 0) {
    log::info(kLog, "host resolved compositor",
              log::field("compositor", compositor_name(compositor_from_code(info.compositor))));
  }
  if (info.gamepad != 0) {
    log::info(kLog, "host resolved gamepad backend",
              log::field("gamepad", gamepad_backend_name(gamepad_backend_from_code(info.gamepad))));
  }
}

// The data port: whatever the system gives a fresh socket, which is closed
// again before the data socket binds the port.
Result<std::uint16_t> pick_data_port(SessionRuntime& runtime) {
  asio::ip::udp::socket probe(runtime.executor());
  std::error_code ec;
  probe.open(asio::ip::udp::v4(), ec);
  if (!ec) probe.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  asio::ip::udp::endpoint local;
  if (!ec) local = probe.local_endpoint(ec);
  if (ec) return fail(CoreError::io(IoError::os(ec.value())));
  return local.port();
}

asio::awaitable<Result<void>> announce_data_port(quic::Stream& stream, std::uint16_t data_port) {
  if (auto sent = co_await async_write_control_frame(stream, encode_port_announce(data_port)); !sent) {
    co_return fail(quic::to_core_error(sent.error()));
  }
  co_return Result<void>{};
}

// The data socket toward the host's data port, hole punching on a duplicate
// of it, and the data session over it.
Result<session::DataSession> open_data_plane(const Welcome& welcome, const asio::ip::address& host_ip,
                                             std::uint16_t data_port, const SharedStop& stop) {
  const auto local = to_socket_address(asio::ip::udp::endpoint(asio::ip::address_v4::any(), data_port));
  auto fd = transport::connect_data_socket(local, data_peer_address(host_ip, welcome.data_port));
  if (!fd) return fail(fd.error());
  auto socket = std::make_unique<transport::UdpTransport>(*fd);
  if (auto dup = transport::duplicate_descriptor(*fd)) transport::spawn_hole_punch(*dup, stop);

  auto data = session::DataSession::create(session_config_from(welcome), std::move(socket));
  if (!data) {
    // Ends the hole-punch thread now rather than at its first failed send.
    stop->store(true);
    return fail(data.error());
  }
  return data;
}

// From the first packet to a running data session; the error is what
// connect reports.
asio::awaitable<Result<Started>> start_session(SessionRuntime& runtime, ConnectParams& p, SessionPlumbing& pl) {
  auto opened = co_await open_host_connection(p.host, p.port, p.pin, p.identity);
  if (!opened) co_return fail(opened.error());
  Started s{
      .endpoint = std::move(opened->endpoint),
      .connection = std::move(opened->connection),
      .stream = std::move(opened->control),
      .inbox = {},
      .data = std::nullopt,
      .ready = {},
  };
  s.ready.host_fp = opened->host_fp;
  const asio::ip::address host_ip = s.connection.remote_endpoint().address();

  // The connection goes without a close reason on every failure below.
  struct CloseOnFailure {
    quic::Connection* connection;
    bool armed = true;
    ~CloseOnFailure() {
      if (armed) connection->close(0, "");
    }
  } close_on_failure{&s.connection};

  if (auto sent = co_await send_hello(s.stream, p); !sent) co_return fail(sent.error());
  auto welcome = co_await receive_welcome(s.stream);
  if (!welcome) co_return fail(welcome.error());
  log_host_resolution(welcome->host_info);

  const auto data_port = pick_data_port(runtime);
  if (!data_port) co_return fail(data_port.error());
  if (auto sent = co_await announce_data_port(s.stream, *data_port); !sent) co_return fail(sent.error());

  // The clock probe never fails the session. The inbox reads the stream from
  // here on, for the probe and then for the control task.
  s.inbox = ControlInbox::start(runtime, s.stream);
  s.ready.clock_offset_ns = co_await clock_probe(s.stream, *s.inbox);

  auto data = open_data_plane(*welcome, host_ip, *data_port, pl.stop);
  if (!data) co_return fail(data.error());
  s.data.emplace(std::move(*data));
  s.ready.mode = welcome->mode;
  s.ready.host_info = welcome->host_info;
  close_on_failure.armed = false;
  co_return std::move(s);
}

// The session's tasks, in this order; the frame pump comes after them.
void spawn_session_tasks(SessionRuntime& runtime, Started& s, SessionPlumbing& pl) {
  runtime.spawn(input_task(s.connection, std::move(pl.input_rx)), "input");
  runtime.spawn(mic_task(s.connection, std::move(pl.mic_rx)), "mic");
  runtime.spawn(gamepad_extra_task(s.connection, std::move(pl.gamepad_extra_rx)), "gamepad extra");
  runtime.spawn(control_task(ControlTaskLinks{.stream = s.stream,
                                              .inbox = s.inbox,
                                              .control_rx = std::move(pl.control_rx),
                                              .current_mode = pl.current_mode,
                                              .speed_test = pl.speed_test}),
                "control");
  runtime.spawn(datagram_task(s.connection, HostQueues{.audio_tx = std::move(pl.audio_tx),
                                                       .rumble_tx = std::move(pl.rumble_tx),
                                                       .hid_tx = std::move(pl.hid_tx),
                                                       .aux_tx = std::move(pl.aux_tx)}),
                "datagram");
  runtime.spawn(close_watch_task(s.connection, pl.stop), "close watch");
}

asio::awaitable<void> pump_on_pool(session::DataSession data, FramePumpLinks links) {
  frame_pump(std::move(data), std::move(links));
  co_return;
}

}  // namespace

session::SessionConfig session_config_from(const Welcome& w) {
  session::SessionConfig config;
  config.session_key = w.session_key;
  config.shard_payload = w.shard_payload;
  config.max_frame_bytes = kMaxFrameBytes;
  config.session_id = static_cast<std::uint32_t>(w.session_id);
  config.reserved_word = 0;
  config.max_data_per_block = w.max_data_per_block;
  config.recovery_percent = w.recovery_percent;
  config.fec_scheme = w.fec_is_gf16() ? session::FecScheme::Gf16 : session::FecScheme::Gf8;
  config.role = session::Role::Client;
  config.reserved_flag = 1;
  config.encrypt = w.encrypt;
  return config;
}

transport::SocketAddress data_peer_address(const asio::ip::address& host, std::uint16_t data_port) {
  if (host.is_v6()) {
    // Without scope or flow label.
    const asio::ip::address_v6 plain(host.to_v6().to_bytes());
    return to_socket_address(asio::ip::udp::endpoint(plain, data_port));
  }
  return to_socket_address(asio::ip::udp::endpoint(host, data_port));
}

std::int64_t conclude_clock_probe(std::span<const ClockSample> samples) {
  const auto estimate = estimate_clock_offset(samples);
  if (!estimate) return 0;
  log::info(kLog, "clock skew estimated (host-client)", log::field("offset_ns", estimate->offset_ns),
            log::field("rtt_us", estimate->rtt_us), log::field("rounds", estimate->rounds));
  return estimate->offset_ns;
}

asio::awaitable<void> run_client_session(SessionRuntime& runtime, ConnectParams params, SessionPlumbing pl) {
  auto started = co_await start_session(runtime, params, pl);
  if (!started) {
    pl.status_tx.try_send(std::unexpected(started.error()));
    co_return;
  }
  Started& s = *started;

  // If connect has given up the report goes nowhere and nothing else
  // changes: it has set the stop flag, so the pump ends at once.
  pl.status_tx.try_send(s.ready);
  pl.status_tx = Sender<ConnectStatus>();

  spawn_session_tasks(runtime, s, pl);

  FramePumpLinks links{.video_tx = std::move(pl.video_tx),
                       .control_tx = std::move(pl.pump_control_tx),
                       .stop = pl.stop,
                       .frames_dropped = pl.frames_dropped,
                       .speed_test = pl.speed_test};
  auto session = std::move(*s.data);
  s.data.reset();
  // The pump runs on the blocking pool until the session ends; how it ended
  // is not looked at.
  auto [pump_error] = co_await asio::co_spawn(runtime.blocking_executor(),
                                              pump_on_pool(std::move(session), std::move(links)),
                                              asio::as_tuple(asio::use_awaitable));
  (void)pump_error;

  s.connection.close(0, "client closed");
}

}  // namespace lumivar::core::client
