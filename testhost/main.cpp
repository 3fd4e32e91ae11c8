// lumivar-testhost: a host for tests and demos, driven by options and
// reporting what it sees as JSON lines on standard output.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/client/client_identity.h"
#include "core/client/control_stream.h"
#include "core/client/socket_address.h"
#include "core/quic/quic.h"
#include "testhost/event_log.h"
#include "testhost/host_pairing.h"

namespace lumivar::testhost {
namespace {

using core::quic::Connection;
using core::quic::ServerEndpoint;

struct Options {
  std::string listen = "127.0.0.1:0";
  std::string cert_file, key_file;
  PairingConfig pairing;
  bool echo_datagrams = false;
  std::optional<std::pair<std::uint64_t, std::string>> close_after_handshake;
  bool go_silent = false;
  std::chrono::milliseconds idle_timeout{8000};
  std::chrono::milliseconds exit_after{120000};
};

const char* kUsage =
    "usage: lumivar-testhost [--listen ADDR:PORT] [--cert FILE --key FILE] [--pair-pin PIN]\n"
    "                        [--pair-mode MODE] [--echo-datagrams] [--close-after-handshake CODE:REASON]\n"
    "                        [--go-silent] [--idle-timeout-ms N] [--exit-after-ms N]\n";

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (arg == "--echo-datagrams") {
      o.echo_datagrams = true;
    } else if (arg == "--go-silent") {
      o.go_silent = true;
    } else if (!(v = value())) {
      return std::nullopt;
    } else if (arg == "--listen") {
      o.listen = *v;
    } else if (arg == "--cert") {
      o.cert_file = *v;
    } else if (arg == "--key") {
      o.key_file = *v;
    } else if (arg == "--pair-pin") {
      o.pairing.pin = *v;
    } else if (arg == "--pair-mode") {
      auto mode = parse_pair_mode(*v);
      if (!mode) return std::nullopt;
      o.pairing.mode = *mode;
    } else if (arg == "--close-after-handshake") {
      const auto colon = v->find(':');
      const auto code = number(std::string_view(*v).substr(0, colon));
      if (colon == std::string::npos || !code) return std::nullopt;
      o.close_after_handshake.emplace(*code, v->substr(colon + 1));
    } else if (arg == "--idle-timeout-ms") {
      auto n = number(*v);
      if (!n) return std::nullopt;
      o.idle_timeout = std::chrono::milliseconds(*n);
    } else if (arg == "--exit-after-ms") {
      auto n = number(*v);
      if (!n) return std::nullopt;
      o.exit_after = std::chrono::milliseconds(*n);
    } else {
      return std::nullopt;
    }
  }
  if (o.cert_file.empty() != o.key_file.empty()) return std::nullopt;
  return o;
}

const char* origin_name(core::quic::CloseInfo::Origin o) {
  using O = core::quic::CloseInfo::Origin;
  switch (o) {
    case O::Local: return "local";
    case O::PeerApplication: return "peer_application";
    case O::PeerTransport: return "peer_transport";
    case O::IdleTimeout: return "idle_timeout";
    case O::LocalError: return "local_error";
    case O::Reset: return "reset";
  }
  return "unknown";
}

nlohmann::ordered_json tls_json(const core::quic::OfferedTls& t) {
  auto list = [](const std::vector<std::uint16_t>& v) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (auto x : v) a.push_back(std::format("{:04x}", x));
    return a;
  };
  return {{"cipher_suites", list(t.cipher_suites)},
          {"supported_groups", list(t.supported_groups)},
          {"key_share_groups", list(t.key_share_groups)},
          {"signature_schemes", list(t.signature_schemes)},
          {"versions", list(t.versions)}};
}

nlohmann::ordered_json transport_json(const core::quic::PeerTransportParams& p) {
  return {{"max_idle_timeout_ms", p.max_idle_timeout_ms},
          {"initial_max_data", p.initial_max_data},
          {"initial_max_stream_data_bidi_local", p.initial_max_stream_data_bidi_local},
          {"initial_max_stream_data_bidi_remote", p.initial_max_stream_data_bidi_remote},
          {"initial_max_stream_data_uni", p.initial_max_stream_data_uni},
          {"initial_max_streams_bidi", p.initial_max_streams_bidi},
          {"initial_max_streams_uni", p.initial_max_streams_uni},
          {"max_datagram_frame_size", p.max_datagram_frame_size},
          {"max_udp_payload_size", p.max_udp_payload_size},
          {"ack_delay_exponent", p.ack_delay_exponent},
          {"max_ack_delay_ms", p.max_ack_delay_ms},
          {"active_connection_id_limit", p.active_connection_id_limit},
          {"disable_active_migration", p.disable_active_migration}};
}

asio::awaitable<void> watch_close(Connection conn) {
  const auto info = co_await conn.closed();
  emit_event("closed", {{"origin", origin_name(info.origin)},
                        {"code", info.code},
                        {"reason", info.reason},
                        {"description", info.description}});
}

asio::awaitable<void> echo_datagrams(Connection conn) {
  for (;;) {
    auto d = co_await conn.recv_datagram();
    if (!d) co_return;
    std::string text;
    for (std::uint8_t b : *d) text += std::format("{:02x}", b);
    emit_event("datagram", {{"bytes", text}});
    (void)conn.send_datagram(std::move(*d));
  }
}

asio::awaitable<void> serve_streams(Connection conn, const Options& options) {
  auto stream = co_await conn.accept_bi();
  if (!stream) co_return;
  auto first = co_await core::client::async_read_control_frame(*stream);
  if (!first) co_return;
  const bool pair_request = first->size() >= 5 && (*first)[0] == 'L' && (*first)[1] == 'M' && (*first)[2] == 'V' &&
                            (*first)[3] == 'c' && (*first)[4] == 0x10;
  if (pair_request) {
    co_await serve_pairing(conn, std::move(*stream), std::move(*first), options.pairing);
    co_return;
  }
  std::string text;
  for (std::uint8_t b : *first) text += std::format("{:02x}", b);
  emit_event("control_message", {{"bytes", text}});
}

asio::awaitable<void> accept_loop(ServerEndpoint& server, const Options& options) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto conn = co_await server.accept();
    if (!conn) co_return;
    const auto peer = conn->remote_endpoint();
    emit_event("connection", {{"peer", std::format("{}:{}", peer.address().to_string(), peer.port())},
                              {"client_fingerprint", hex_or_null(conn->peer_fingerprint())},
                              {"alpn", conn->offered_alpn()},
                              {"server_name", conn->offered_server_name()},
                              {"tls", tls_json(conn->offered_tls())},
                              {"transport", transport_json(conn->peer_transport_params())}});
    asio::co_spawn(ex, watch_close(*conn), asio::detached);
    if (options.go_silent) {
      // Gone without a word: the client learns only from its idle time-out.
      emit_event("silent");
      server.shutdown();
      co_return;
    }
    if (options.close_after_handshake) {
      conn->close(options.close_after_handshake->first, options.close_after_handshake->second);
      continue;
    }
    if (options.echo_datagrams) asio::co_spawn(ex, echo_datagrams(*conn), asio::detached);
    asio::co_spawn(ex, serve_streams(*conn, options), asio::detached);
  }
}

asio::awaitable<void> failure_loop(ServerEndpoint& server) {
  for (;;) {
    auto failed = co_await server.next_failed_handshake();
    if (!failed) co_return;
    emit_event("handshake_failed", {{"description", failed->description},
                                    {"alpn", failed->offered_alpn},
                                    {"server_name", failed->offered_server_name},
                                    {"tls", tls_json(failed->offered_tls)}});
  }
}

int run(int argc, char** argv) {
  auto parsed = parse_options(argc, argv);
  if (!parsed) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  Options options = std::move(*parsed);

  core::client::ClientIdentity identity;
  if (!options.cert_file.empty()) {
    auto cert = read_file(options.cert_file);
    auto key = read_file(options.key_file);
    if (!cert || !key) {
      std::fputs("lumivar-testhost: cannot read the certificate or key file\n", stderr);
      return 1;
    }
    identity = {*cert, *key};
  } else {
    auto generated = core::client::generate_client_identity();
    if (!generated) {
      std::fprintf(stderr, "lumivar-testhost: %s\n", generated.error().c_str());
      return 1;
    }
    identity = std::move(*generated);
  }
  auto host_fp = core::client::cert_fingerprint(identity.cert_pem);
  if (!host_fp) {
    std::fprintf(stderr, "lumivar-testhost: %s\n", host_fp.error().c_str());
    return 1;
  }
  options.pairing.host_fp = *host_fp;

  auto listen_at = core::client::parse_socket_address(options.listen);
  if (!listen_at) {
    std::fputs("lumivar-testhost: --listen wants ADDR:PORT\n", stderr);
    return 2;
  }

  asio::io_context io(1);
  core::quic::TransportOptions transport;
  transport.idle_timeout = options.idle_timeout;
  auto server = ServerEndpoint::listen(io.get_executor(), *listen_at,
                                       core::quic::IdentityPem{identity.cert_pem, identity.key_pem}, transport);
  if (!server) {
    std::fprintf(stderr, "lumivar-testhost: %s\n", server.error().c_str());
    return 1;
  }
  emit_event("listening", {{"port", server->local_endpoint().port()}, {"fingerprint", hex(*host_fp)}});

  asio::co_spawn(io, accept_loop(*server, options), asio::detached);
  asio::co_spawn(io, failure_loop(*server), asio::detached);

  // Bounded life: a test that forgets the host cannot leave it behind.
  asio::steady_timer life(io, options.exit_after);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  auto stop = [&] {
    emit_event("exiting");
    life.cancel();
    signals.cancel();
    server->shutdown();
  };
  life.async_wait([&](const std::error_code& ec) {
    if (!ec) stop();
  });
  signals.async_wait([&](const std::error_code& ec, int) {
    if (!ec) stop();
  });
  io.run();
  return 0;
}

}  // namespace
}  // namespace lumivar::testhost

int main(int argc, char** argv) { return lumivar::testhost::run(argc, argv); }
