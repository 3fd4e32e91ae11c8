// lumivar-testhost: a host for tests and demos, driven by options and by
// command lines on standard input, and reporting what it sees as JSON lines
// on standard output. One port serves pairing and sessions: the first
// message on a connection's stream tells which the client wants.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <asio/post.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "core/client/client_identity.h"
#include "core/client/control_stream.h"
#include "core/client/udp_endpoint.h"
#include "core/support/hex.h"
#include "core/quic/quic.h"
#include "testhost/event_log.h"
#include "testhost/host_pairing.h"
#include "testhost/session/host_session.h"
#include "testhost/sound/sound_commands.h"
#include "testhost/video/video_options.h"
#include "testhost/video/video_stream.h"

namespace lumivar::testhost {
namespace {

using core::quic::Connection;
using core::quic::ServerEndpoint;

// What the "stream" command sends: synthetic frames (checksummed random
// bytes) or real HEVC.
struct StreamOptions {
  std::size_t frames = 300;
  // With a frames file this is the size of each piece cut from it; otherwise it is the size of
  // each random frame, checksum included.
  std::size_t frame_bytes = 30'000;
  std::string frames_file;
  unsigned fps = 60;
  // Zero turns the marking off.
  std::size_t skip_every = 0;
  Faults faults;
  bool hevc = false;
  video::VideoStreamOptions video;
};

// Filled by parse_options; run then adds the host fingerprint and the event sink, which are not
// known from the command line.
struct Options {
  std::string listen = "127.0.0.1:0";
  std::string cert_file, key_file;
  PairingConfig pairing;
  bool echo_datagrams = false;
  std::optional<std::pair<std::uint64_t, std::string>> close_after_handshake;
  bool go_silent = false;
  std::chrono::milliseconds idle_timeout{8000};
  std::chrono::milliseconds exit_after{120000};
  HostOptions session;
  StreamOptions stream;
  SoundCliOptions sound;
};

const std::string kUsage =
    "usage: lumivar-testhost [--listen ADDR:PORT] [--cert FILE --key FILE] [--pair-pin PIN]\n"
    "    [--pair-mode MODE] [--echo-datagrams] [--close-after-handshake CODE:REASON]\n"
    "    [--go-silent] [--idle-timeout-ms N] [--exit-after-ms N]\n"
    "    [--fec gf8|gf16] [--recovery PCT] [--block N] [--shard BYTES] [--plain]\n"
    "    [--session-key HEX32] [--session-id N] [--tail HEX] [--mode WxHxHZ] [--clock-replies K]\n"
    "    [--foreign-clock-reply] [--clock-offset-ns N] [--await-approval] [--welcome-delay-ms N]\n"
    "    [--refuse-mode-switch] [--frames N] [--frame-bytes N] [--frames-file PATH] [--fps N]\n"
    "    [--skip-every N] [--loss P] [--duplicate P] [--corrupt P] [--reorder] [--seed N]\n"
    "    [--break-frames LIST] [--video synthetic|hevc]\n"
    "    " + std::string(video::kVideoOptionsUsage) + "\n" + kSoundUsage +
    "standard input: approve | stream | sound | sound_stop | mic_report | datagram HEX | close | quit\n";

// Binary mode and the whole-buffer copy keep the bytes as they are. An empty file gives an empty
// string, which is not the same as nullopt for one that cannot be opened.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The whole text must be the number: "12x", an empty text and a value too large for T all give
// nullopt. For the default unsigned type "-1" fails as well.
template <typename T = std::uint64_t>
std::optional<T> number(std::string_view text) {
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Parses into `out`; false when the text is not a whole number of its type.
template <typename T>
bool parse_into(std::string_view text, T& out) {
  auto v = number<T>(text);
  if (v) out = *v;
  return v.has_value();
}

// FNV-1a over the frame but its last four bytes, which hold the result.
std::uint32_t checksum(std::span<const std::uint8_t> body) {
  // The unsigned product wraps modulo 2^32, which the hash relies on. A receiver has to run the
  // same start value and multiplier over the same bytes.
  std::uint32_t h = 2166136261u;
  for (std::uint8_t b : body) h = (h ^ b) * 16777619u;
  return h;
}

// Makes the frames either by cutting a file into pieces or from seeded random bytes, then numbers
// them from 0 and stamps them in one pass for both sources.
std::vector<SentFrame> build_frames(const StreamOptions& o) {
  std::vector<SentFrame> frames;
  if (!o.frames_file.empty()) {
    std::ifstream in(o.frames_file, std::ios::binary);
    const Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The step must not be zero or the loop would never end; parse_options refuses that value. A
    // file of 25 bytes with frame_bytes 10 gives frames of 10, 10 and 5 bytes, and an empty one
    // gives none.
    for (std::size_t at = 0; at < all.size(); at += o.frame_bytes) {
      SentFrame f;
      f.data.assign(all.begin() + static_cast<long>(at),
                    all.begin() + static_cast<long>(std::min(all.size(), at + o.frame_bytes)));
      frames.push_back(std::move(f));
    }
  } else {
    // The generator starts from the seed on each call, so repeated "stream" commands send the same
    // bytes.
    std::mt19937_64 rng(o.faults.seed);
    for (std::size_t i = 0; i < o.frames; ++i) {
      SentFrame f;
      // Five bytes are the least that hold one random byte and the four of the checksum.
      f.data.resize(std::max<std::size_t>(o.frame_bytes, 5));
      for (std::size_t j = 0; j + 4 < f.data.size(); ++j) f.data[j] = static_cast<std::uint8_t>(rng());
      const std::uint32_t sum = checksum(std::span(f.data).first(f.data.size() - 4));
      // The checksum goes out low byte first: k = 0 writes its lowest eight bits to the fourth
      // byte from the end.
      for (std::size_t k = 0; k < 4; ++k) f.data[f.data.size() - 4 + k] = static_cast<std::uint8_t>(sum >> (8 * k));
      frames.push_back(std::move(f));
    }
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    frames[i].frame_index = static_cast<std::uint32_t>(i);
    // The time is taken while the list is built, not when a frame is sent, so the stamps of one
    // stream lie close together whatever the frame rate is.
    frames[i].capture_time_ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // With skip_every = 3 the frames 2, 5, 8 and so on get the flag; with 1 each frame gets it.
    if (o.skip_every != 0 && i % o.skip_every == o.skip_every - 1) frames[i].flags |= 8;
  }
  return frames;
}

// Reads the options from left to right, so a repeated one overrides its earlier value. Sound
// options are tried first, then the switches without a value, and then the value is fetched once
// for the rest of the chain. An unknown name, a missing value or a bad value gives nullopt, for
// which run prints the usage text.
std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Calling this moves i past the value, so it must run at most once per option and never for a
    // plain switch, or the next option would be swallowed.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    const auto sound = parse_sound_option(arg, value, o.sound);
    if (sound == OptionMatch::Invalid) return std::nullopt;
    if (sound == OptionMatch::Taken) continue;
    std::optional<std::string> v;
    WelcomeOptions& w = o.session.welcome;
    Faults& faults = o.stream.faults;
    if (arg == "--echo-datagrams") {
      o.echo_datagrams = true;
    } else if (arg == "--go-silent") {
      o.go_silent = true;
    } else if (arg == "--plain") {
      w.encrypt = false;
    } else if (arg == "--foreign-clock-reply") {
      o.session.foreign_clock_reply = true;
    } else if (arg == "--await-approval") {
      o.session.await_approval = true;
    } else if (arg == "--refuse-mode-switch") {
      o.session.accept_mode_switch = false;
    } else if (arg == "--reorder") {
      faults.reorder = true;
    } else if (!(v = value())) {
      // An unknown option at the very end also lands here, since the value is fetched before the
      // name is compared with the rest.
      return std::nullopt;
    } else if (const auto video_option = video::parse_video_option(arg, *v, o.stream.video)) {
      // The outer optional says that the name was a video option, the inner value whether its
      // argument was good.
      if (!*video_option) return std::nullopt;
      // Naming a file selects HEVC without a separate --video hevc. A later --video synthetic
      // still switches back.
      if (arg == "--video-file") o.stream.hevc = true;
    } else if (arg == "--video") {
      if (*v != "synthetic" && *v != "hevc") return std::nullopt;
      o.stream.hevc = *v == "hevc";
    } else if (arg == "--break-frames") {
      auto frames = video::parse_frame_list(*v);
      if (!frames) return std::nullopt;
      faults.break_frames = std::move(*frames);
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
      // Only the first colon splits, so "7:a:b" means code 7 and reason "a:b". Without a colon the
      // substring is the whole text, and the test below refuses it even if it is a number.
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
    } else if (arg == "--fec") {
      if (*v != "gf8" && *v != "gf16") return std::nullopt;
      w.fec_scheme = *v == "gf16" ? 1 : 0;
    } else if (arg == "--recovery") {
      if (!parse_into(*v, w.recovery_percent)) return std::nullopt;
    } else if (arg == "--block") {
      if (!parse_into(*v, w.max_data_per_block)) return std::nullopt;
    } else if (arg == "--shard") {
      if (!parse_into(*v, w.shard_payload)) return std::nullopt;
    } else if (arg == "--session-key") {
      const auto key = core::from_hex(*v);
      // The key must fill its array exactly, which also keeps the copy below within bounds.
      if (!key || key->size() != w.session_key.size()) return std::nullopt;
      std::copy(key->begin(), key->end(), w.session_key.begin());
    } else if (arg == "--session-id") {
      if (!parse_into(*v, w.session_id)) return std::nullopt;
    } else if (arg == "--tail") {
      auto tail = core::from_hex(*v);
      if (!tail) return std::nullopt;
      w.tail = std::move(*tail);
    } else if (arg == "--mode") {
      if (std::sscanf(v->c_str(), "%ux%ux%u", &w.mode.width, &w.mode.height, &w.mode.refresh_hz) != 3)
        return std::nullopt;
    } else if (arg == "--clock-replies") {
      auto k = number<std::size_t>(*v);
      if (!k) return std::nullopt;
      o.session.clock_replies = *k;
    } else if (arg == "--clock-offset-ns") {
      if (!parse_into(*v, o.session.clock_offset_ns)) return std::nullopt;
    } else if (arg == "--welcome-delay-ms") {
      auto ms = number(*v);
      if (!ms) return std::nullopt;
      o.session.welcome_delay = std::chrono::milliseconds(*ms);
    } else if (arg == "--frames") {
      if (!parse_into(*v, o.stream.frames)) return std::nullopt;
    } else if (arg == "--frame-bytes") {
      // Zero is refused because build_frames uses this as its step through a file.
      if (!parse_into(*v, o.stream.frame_bytes) || o.stream.frame_bytes == 0) return std::nullopt;
    } else if (arg == "--frames-file") {
      o.stream.frames_file = *v;
    } else if (arg == "--fps") {
      // Zero is refused because the time between frames is a division by this value.
      if (!parse_into(*v, o.stream.fps) || o.stream.fps == 0) return std::nullopt;
    } else if (arg == "--skip-every") {
      if (!parse_into(*v, o.stream.skip_every)) return std::nullopt;
    } else if (arg == "--loss") {
      if (!parse_into(*v, faults.loss)) return std::nullopt;
    } else if (arg == "--duplicate") {
      if (!parse_into(*v, faults.duplicate)) return std::nullopt;
    } else if (arg == "--corrupt") {
      if (!parse_into(*v, faults.corrupt)) return std::nullopt;
    } else if (arg == "--seed") {
      if (!parse_into(*v, faults.seed)) return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  // A certificate is of no use without its key, so either both are given or neither, in which case
  // run generates an identity.
  if (o.cert_file.empty() != o.key_file.empty()) return std::nullopt;
  // This waits until all options are read, so the order of sound and session options does not
  // matter. Without an explicit channel count the welcome keeps its own default.
  if (o.sound.channels_given) o.session.welcome.audio_channels = static_cast<std::uint8_t>(o.sound.stream.channels);
  return o;
}

// Code points are written as four hex digits, as the TLS registries show them: 0x1301 becomes
// "1301". Each list keeps the order in which it was handed over.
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

// Set once the connection's first message shows it carries a session.
using SessionFlag = std::shared_ptr<bool>;

// Waits for the end of one connection and logs it, whatever the connection was used for. The flag
// is read only after the wait, when the first message has had its chance to set it, so pairing
// connections stay out of the session's record.
asio::awaitable<void> watch_close(Connection conn, SessionHost& session, SessionFlag is_session) {
  const auto info = co_await conn.closed();
  emit_event("closed", {{"origin", close_origin_name(info.origin)},
                        {"code", info.code},
                        {"reason", info.reason},
                        {"description", info.description}});
  if (*is_session) session.record_close(info);
}

// Runs until recv_datagram yields nothing more. All datagrams are logged and shown to the sound
// commands, but those that arrive before the Hello has been recognised are not recorded in the
// session.
asio::awaitable<void> watch_datagrams(Connection conn, SessionHost& session, SessionFlag is_session, bool echo,
                                      SoundCommands& sound) {
  for (;;) {
    auto d = co_await conn.recv_datagram();
    if (!d) co_return;
    emit_event("datagram", {{"kind", datagram_kind(*d)}, {"bytes", hex(*d)}});
    sound.take_datagram(*d);
    if (echo) (void)conn.send_datagram(*d);
    // This has to stay last, because it moves the bytes away that the log, the sound commands and
    // the echo read.
    if (*is_session) session.record_datagram(std::move(*d));
  }
}

// The prefix must be plain ASCII: where char is signed, a prefix byte above 0x7f would compare as
// a negative number and never match.
bool has_prefix(std::span<const std::uint8_t> m, std::string_view prefix) {
  return m.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), m.begin());
}

// Handles a single stream per connection, the first one the client opens, and hands both the
// stream and the message already read to whichever side it belongs to.
asio::awaitable<void> serve_streams(Connection conn, const Options& options, SessionHost& session, SessionFlag is_session) {
  auto stream = co_await conn.accept_bi();
  if (!stream) co_return;
  auto first = co_await core::client::async_read_control_frame(*stream);
  if (!first) co_return;
  // A pairing client opens with a PairRequest and sends no Hello; a session
  // client opens with its Hello.
  if (has_prefix(*first, "LMVc\x10")) {
    // The message is moved on whole, prefix included, since serve_pairing parses it again from its
    // first byte.
    co_await serve_pairing(conn, std::move(*stream), std::move(*first), options.pairing);
  } else if (has_prefix(*first, "LMV1")) {
    *is_session = true;
    // The flag is set before this wait, so the two watchers, which run while the session is being
    // served, already see it.
    co_await session.serve(conn, std::move(*stream), std::move(*first));
  } else {
    emit_event("control_message", {{"bytes", hex(*first)}});
  }
}

// Accepts connections until the server stops, starting separate coroutines for each one, so that a
// slow client does not hold up the next. The options, session and sound objects are passed on by
// reference and have to outlive those coroutines.
asio::awaitable<void> accept_loop(ServerEndpoint& server, const Options& options, SessionHost& session,
                                  SoundCommands& sound) {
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
    // One flag per connection, shared by its coroutines; whichever of them ends last frees it.
    auto is_session = std::make_shared<bool>(false);
    // Started ahead of the two early ways out below, so that a connection closed right after its
    // handshake is watched too.
    asio::co_spawn(ex, watch_close(*conn, session, is_session), asio::detached);
    if (options.go_silent) {
      // Gone without a word: the client learns only from its idle time-out.
      emit_event("silent");
      server.shutdown();
      co_return;
    }
    if (options.close_after_handshake) {
      // The loop goes on, so each later connection is closed in the same way.
      conn->close(options.close_after_handshake->first, options.close_after_handshake->second);
      continue;
    }
    asio::co_spawn(ex, watch_datagrams(*conn, session, is_session, options.echo_datagrams, sound), asio::detached);
    asio::co_spawn(ex, serve_streams(*conn, options, session, is_session), asio::detached);
  }
}

// Reads command lines from standard input on a thread of its own (a
// "stream" takes as long as its frames) until the end of input or until
// the host stops.
class CommandReader {
 public:
  // The pipe exists only to wake the thread out of poll. If it cannot be made, no thread starts
  // and the host runs without commands. The thread starts in the body, when all members are ready
  // for it.
  CommandReader(SessionHost& session, const StreamOptions& stream, SoundCommands& sound, std::function<void()> quit)
      : session_(session), stream_(stream), sound_(sound), quit_(std::move(quit)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { run(); });
  }
  // The byte wakes the thread, which is then joined before the descriptors it polls are closed. A
  // command that is still running is waited for, since the pipe is looked at only between reads.
  ~CommandReader() {
    if (thread_.joinable()) {
      (void)!::write(wake_[1], "x", 1);
      thread_.join();
    }
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }
  // The thread holds this object's address and the object owns two descriptors, so it must not be
  // copied.
  CommandReader(const CommandReader&) = delete;
  CommandReader& operator=(const CommandReader&) = delete;

 private:
  void run() {
    std::string pending;
    for (;;) {
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The wake-up is tested before the input, so a stop wins over lines that are still waiting.
      if (fds[1].revents != 0) return;
      char chunk[4096];
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      // The end of input only ends the commands: the host lives on.
      if (n <= 0) return;
      // A read can end in the middle of a line or bring several. After "app" and then "rove\nstr",
      // "approve" runs and "str" stays here until its newline comes.
      pending.append(chunk, static_cast<std::size_t>(n));
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!execute(line)) return;
      }
    }
  }

  // False after "quit".
  bool execute(const std::string& line) {
    // Runs one line on the reader's thread, so a long command delays those after it. Words beyond
    // those a command reads are ignored, and a blank line does nothing.
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "approve") {
      session_.approve();
    } else if (command == "stream" && stream_.hevc) {
      // Works on a copy, because the frame count and rate come from the general stream options and
      // the shared ones are const.
      video::VideoStreamOptions video = stream_.video;
      video.frames = stream_.frames;
      video.fps = stream_.fps;
      const auto report = video::stream_video(session_, video, stream_.faults);
      emit_event("stream_sent", {{"frames", report.frames_sent},
                                 {"ok", report.ok},
                                 {"error", report.error},
                                 {"keyframes_on_request", report.keyframes_on_request}});
    } else if (command == "stream") {
      const auto frames = build_frames(stream_);
      // Whole microseconds, rounded down: 60 frames a second gives 16666.
      const bool sent = session_.send_frames(frames, stream_.faults, std::chrono::microseconds(1'000'000 / stream_.fps));
      emit_event("stream_sent", {{"frames", frames.size()}, {"ok", sent}});
    } else if (command == "sound") {
      sound_.start_sound();
    } else if (command == "sound_stop") {
      sound_.stop_sound();
    } else if (command == "mic_report") {
      sound_.mic_report();
    } else if (command == "datagram") {
      std::string text;
      words >> text;
      const auto bytes = core::from_hex(text);
      // Text that is not hex sends nothing and reports ok as false, because the send is skipped
      // when there are no bytes.
      emit_event("datagram_sent", {{"ok", bytes && session_.send_datagram(*bytes)}});
    } else if (command == "close") {
      session_.close_session();
    } else if (command == "quit") {
      // This runs on the reader's thread, so the callback must only ask for the stop and not carry
      // it out: the stop touches objects that belong to the io thread.
      quit_();
      return false;
    } else if (!command.empty()) {
      emit_event("unknown_command", {{"line", line}});
    }
    return true;
  }

  SessionHost& session_;
  // Held by reference like the session and the sound commands, so all three must outlive the
  // reader.
  const StreamOptions& stream_;
  SoundCommands& sound_;
  std::function<void()> quit_;
  // -1 marks an end that was never opened, which the destructor then leaves alone.
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// Clients that fail the handshake never reach accept_loop, so this second loop is what brings them
// into the log. It ends when the server has no more to report.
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

// Returns 2 for a bad command line, 1 when the host cannot start and 0 after an orderly stop. The
// order of the locals matters: the later ones hold references to the earlier ones and are
// destroyed first.
int run(int argc, char** argv) {
  auto parsed = parse_options(argc, argv);
  if (!parsed) {
    std::fputs(kUsage.c_str(), stderr);
    return 2;
  }
  // From here on the options must stay in place, since the coroutines and the command reader refer
  // to this object.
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
  // serve_pairing feeds this into SPAKE2, so it has to be the fingerprint of the very certificate
  // the server presents.
  options.pairing.host_fp = *host_fp;

  auto listen_at = core::client::parse_udp_endpoint(options.listen);
  if (!listen_at) {
    std::fputs("lumivar-testhost: --listen wants ADDR:PORT\n", stderr);
    return 2;
  }

  // Only this thread runs the context, so its handlers and coroutines need no locks among
  // themselves.
  asio::io_context io(1);
  // Taken before "listening" goes out: a test may stop the host right after.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  core::quic::TransportOptions transport;
  transport.idle_timeout = options.idle_timeout;
  auto server = ServerEndpoint::listen(io.get_executor(), *listen_at,
                                       core::quic::IdentityPem{identity.cert_pem, identity.key_pem}, transport);
  if (!server) {
    std::fprintf(stderr, "lumivar-testhost: %s\n", server.error().description().c_str());
    return 1;
  }
  // Set before the session is built from these options, so that its events join the same log.
  options.session.event_sink = [](const std::string& event, nlohmann::ordered_json fields) {
    emit_event(event, std::move(fields));
  };
  SessionHost session(io.get_executor(), options.session);
  SoundCommands sound(session, options.sound, options.session.clock_offset_ns);
  // With the default port 0 the system picks one, and a test learns the real port from this event.
  // It also learns the fingerprint, which it cannot know beforehand for a generated identity.
  emit_event("listening", {{"port", server->local_endpoint().port()}, {"fingerprint", hex(*host_fp)}});

  asio::co_spawn(io, accept_loop(*server, options, session, sound), asio::detached);
  asio::co_spawn(io, failure_loop(*server), asio::detached);

  // Bounded life: a test that forgets the host cannot leave it behind.
  asio::steady_timer life(io, options.exit_after);
  bool stopped = false;
  // Reached from the timer, a signal or "quit", each time on the io thread; the exchange lets only
  // the first call act. Once the waits are cancelled and the session and server shut down, io.run
  // can run out of work and return.
  auto stop = [&] {
    if (std::exchange(stopped, true)) return;
    emit_event("exiting");
    life.cancel();
    signals.cancel();
    sound.stop_sound();
    session.shutdown();
    server->shutdown();
  };
  // The cancel in stop ends this wait with an error code, and only a timer that really ran out
  // asks for a stop.
  life.async_wait([&](const std::error_code& ec) {
    if (!ec) stop();
  });
  signals.async_wait([&](const std::error_code& ec, int) {
    if (!ec) stop();
  });
  // Declared last so that it goes first: its thread is joined while the session, the sound
  // commands and the context it uses still exist. "quit" posts the stop, which moves it onto the
  // io thread.
  CommandReader commands(session, options.stream, sound, [&] { asio::post(io, stop); });
  io.run();
  return 0;
}

}  // namespace
}  // namespace lumivar::testhost

int main(int argc, char** argv) { return lumivar::testhost::run(argc, argv); }
