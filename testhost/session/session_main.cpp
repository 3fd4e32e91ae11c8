// lumivar-testhost-session: the host's session side as a process.

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/client/client_identity.h"
#include "testhost/session/host_session.h"

namespace lumivar::testhost {
namespace {

// Turns command-line options into host and stream settings, starts an in-process host, then obeys
// one-word commands from standard input until "quit" or end of input. Status goes to standard
// output as one JSON object per line, so another process can drive the host through pipes. The
// options are fixed once the host starts, and a later "stream" command builds its frames afresh
// from the same settings. Bad options end the process with this usage text and exit code 2 before
// a host exists.
const char* kUsage =
    "usage: lumivar-testhost-session [--fec gf8|gf16] [--recovery PCT] [--block N] [--shard BYTES] [--plain]\n"
    "    [--key HEX32] [--session-id N] [--tail HEX] [--mode WxHxHZ] [--clock-replies K] [--foreign-clock-reply]\n"
    "    [--clock-offset-ns N] [--await-approval] [--welcome-delay-ms N] [--refuse-mode-switch]\n"
    "    [--frames N] [--frame-bytes N] [--frames-file PATH] [--fps N] [--skip-every N]\n"
    "    [--loss P] [--duplicate P] [--corrupt P] [--reorder] [--seed N]\n";

// Held for a whole line, so that lines printed from different threads can't interleave.
std::mutex out_mutex;
void print(const std::string& line) {
  std::lock_guard lock(out_mutex);
  // The flush matters when output is a pipe: without it a line could sit in the buffer while the
  // reader waits for it.
  std::cout << line << '\n' << std::flush;
}

// Succeeds only if the whole text is one decimal number that fits T. For an 8-bit field "25"
// passes, while "300" (out of range), "25%" (trailing text) and an empty text fail.
template <typename T>
bool parse_number(const std::string& text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

// Two digits make one byte, so "0aff" gives 10, 255. An odd length or a non-hex character gives
// nullopt, which differs from the empty byte string that empty text yields.
std::optional<Bytes> parse_hex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::uint8_t b = 0;
    auto [p, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
    // The end pointer must be checked too: for "1g" from_chars reports success after the "1"
    // alone.
    if (ec != std::errc() || p != text.data() + i + 2) return std::nullopt;
    out.push_back(b);
  }
  return out;
}

// FNV-1a over the frame but its last four bytes, which hold the result.
std::uint32_t checksum(std::span<const std::uint8_t> body) {
  std::uint32_t h = 2166136261u;
  // The product wraps modulo 2^32, which the hash relies on.
  for (std::uint8_t b : body) h = (h ^ b) * 16777619u;
  return h;
}

struct StreamOptions {
  std::size_t frames = 300;
  std::size_t frame_bytes = 30'000;
  std::string frames_file;
  unsigned fps = 60;
  std::size_t skip_every = 0;
  Faults faults;
};

// Frames come either from a file cut into pieces or from a seeded generator. In file mode the
// frame count is ignored and no checksum is written; a file that can't be opened yields no frames.
std::vector<SentFrame> build_frames(const StreamOptions& o) {
  std::vector<SentFrame> frames;
  if (!o.frames_file.empty()) {
    std::ifstream in(o.frames_file, std::ios::binary);
    const Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Needs frame_bytes above zero, or the loop would never advance; run() rejects zero. The last
    // piece may be short: 70,000 bytes at 30,000 per frame give 30,000, 30,000 and 10,000.
    for (std::size_t at = 0; at < all.size(); at += o.frame_bytes) {
      SentFrame f;
      f.data.assign(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(std::min(all.size(), at + o.frame_bytes)));
      frames.push_back(std::move(f));
    }
  } else {
    // Seeded anew on each call, so repeated streams carry identical contents.
    std::mt19937_64 rng(o.faults.seed);
    for (std::size_t i = 0; i < o.frames; ++i) {
      SentFrame f;
      // Five bytes is the least that holds one random byte and the four of the checksum.
      f.data.resize(std::max<std::size_t>(o.frame_bytes, 5));
      for (std::size_t j = 0; j + 4 < f.data.size(); ++j) f.data[j] = static_cast<std::uint8_t>(rng());
      const std::uint32_t sum = checksum(std::span(f.data).first(f.data.size() - 4));
      // Stored least significant byte first, whatever the machine's byte order.
      for (int k = 0; k < 4; ++k) f.data[f.data.size() - 4 + k] = static_cast<std::uint8_t>(sum >> (8 * k));
      frames.push_back(std::move(f));
    }
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    frames[i].frame_index = static_cast<std::uint32_t>(i);
    // Stamped while building, so the times of a stream's frames lie close together and don't
    // reflect the pacing used when sending.
    frames[i].capture_time_ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    // With skip_every at 3, frames 2, 5 and 8 get the flag; at 1 every frame does, and 0 turns it
    // off.
    if (o.skip_every != 0 && i % o.skip_every == o.skip_every - 1) frames[i].flags |= 8;
  }
  return frames;
}

int run(int argc, char** argv) {
  HostOptions host;
  StreamOptions stream;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the option's value and moves i past it, so it must be called once per value. A missing
    // value throws, which main() answers with the usage text.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(arg);
      return argv[++i];
    };
    bool ok = true;
    if (arg == "--plain") {
      host.welcome.encrypt = false;
    } else if (arg == "--foreign-clock-reply") {
      host.foreign_clock_reply = true;
    } else if (arg == "--await-approval") {
      host.await_approval = true;
    } else if (arg == "--refuse-mode-switch") {
      host.accept_mode_switch = false;
    } else if (arg == "--reorder") {
      stream.faults.reorder = true;
    } else if (arg == "--fec") {
      const std::string v = next();
      ok = v == "gf8" || v == "gf16";
      host.welcome.fec_scheme = v == "gf16" ? 1 : 0;
    } else if (arg == "--recovery") {
      ok = parse_number(next(), host.welcome.recovery_percent);
    } else if (arg == "--block") {
      ok = parse_number(next(), host.welcome.max_data_per_block);
    } else if (arg == "--shard") {
      ok = parse_number(next(), host.welcome.shard_payload);
    } else if (arg == "--key") {
      const auto key = parse_hex(next());
      // The size test comes after the null test and must pass before the copy, since the key is a
      // fixed-size array.
      ok = key && key->size() == host.welcome.session_key.size();
      if (ok) std::copy(key->begin(), key->end(), host.welcome.session_key.begin());
    } else if (arg == "--session-id") {
      ok = parse_number(next(), host.welcome.session_id);
    } else if (arg == "--tail") {
      const auto tail = parse_hex(next());
      ok = tail.has_value();
      if (ok) host.welcome.tail = *tail;
    } else if (arg == "--mode") {
      const std::string v = next();
      ok = std::sscanf(v.c_str(), "%ux%ux%u", &host.welcome.mode.width, &host.welcome.mode.height,
                       &host.welcome.mode.refresh_hz) == 3;
    } else if (arg == "--clock-replies") {
      std::size_t k = 0;
      ok = parse_number(next(), k);
      // Setting 0 is not the same as leaving the option out: it engages the limit, so no probe is
      // answered.
      host.clock_replies = k;
    } else if (arg == "--clock-offset-ns") {
      ok = parse_number(next(), host.clock_offset_ns);
    } else if (arg == "--welcome-delay-ms") {
      unsigned ms = 0;
      ok = parse_number(next(), ms);
      host.welcome_delay = std::chrono::milliseconds(ms);
    } else if (arg == "--frames") {
      ok = parse_number(next(), stream.frames);
    } else if (arg == "--frame-bytes") {
      ok = parse_number(next(), stream.frame_bytes) && stream.frame_bytes > 0;
    } else if (arg == "--frames-file") {
      stream.frames_file = next();
    } else if (arg == "--fps") {
      ok = parse_number(next(), stream.fps) && stream.fps > 0;
    } else if (arg == "--skip-every") {
      ok = parse_number(next(), stream.skip_every);
    } else if (arg == "--loss") {
      // A value that isn't a number makes stod throw rather than clear ok; main() catches it with
      // the same outcome.
      stream.faults.loss = std::stod(next());
    } else if (arg == "--duplicate") {
      stream.faults.duplicate = std::stod(next());
    } else if (arg == "--corrupt") {
      stream.faults.corrupt = std::stod(next());
    } else if (arg == "--seed") {
      ok = parse_number(next(), stream.faults.seed);
    } else {
      ok = false;
    }
    if (!ok) {
      std::cerr << kUsage;
      return 2;
    }
  }
  host.event_sink = print;
  // Must follow the option loop, as the host takes its settings here.
  TestHost server(host);
  // Tells the driving process which port to connect to and which fingerprint to expect.
  print(nlohmann::ordered_json{{"event", "listening"},
                               {"port", server.port()},
                               {"fingerprint", core::client::fingerprint_hex(server.fingerprint())}}
            .dump());

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "approve") {
      server.approve();
    } else if (command == "stream") {
      const auto frames = build_frames(stream);
      // The gap is whole microseconds, rounded down: 60 fps gives 16,666. The next command is read
      // only after this call returns.
      const bool sent = server.send_frames(frames, stream.faults, std::chrono::microseconds(1'000'000 / stream.fps));
      print(nlohmann::ordered_json{{"event", "stream_sent"}, {"frames", frames.size()}, {"ok", sent}}.dump());
    } else if (command == "datagram") {
      std::string text;
      words >> text;
      const auto bytes = parse_hex(text);
      // Hex that doesn't parse short-circuits to ok false and sends nothing.
      print(nlohmann::ordered_json{{"event", "datagram_sent"}, {"ok", bytes && server.send_datagram(*bytes)}}.dump());
    } else if (command == "close") {
      // Ends the session only; the process keeps reading commands.
      server.close_session();
    } else if (command == "quit") {
      break;
    } else if (!command.empty()) {
      print(nlohmann::ordered_json{{"event", "unknown_command"}, {"line", line}}.dump());
    }
  }
  return 0;
}

}  // namespace
}  // namespace lumivar::testhost

int main(int argc, char** argv) {
  try {
    return lumivar::testhost::run(argc, argv);
  } catch (const std::exception&) {
    std::cerr << lumivar::testhost::kUsage;
    return 2;
  }
}
