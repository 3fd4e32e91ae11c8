#pragma once
// The host's side of a streaming session, for tests and demos: on a
// connection whose first message is a Hello, answers it with a Welcome whose every field is chosen
// by the options, answers clock probes (or not), serves mode switches and
// speed tests, sends frames over the data plane with scripted faults, sends
// sound, rumble, feedback and auxiliary datagrams, and records everything
// the client sends.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/client/client_identity.h"
#include "core/packet/packet_crypto.h"
#include "core/quic/quic.h"
#include "core/support/mode.h"

namespace lumivar::testhost {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

struct WelcomeOptions {
  std::uint32_t header_word = 0;
  core::Mode mode{1280, 720, 60};
  std::uint8_t fec_scheme = 0;  // 1 = GF(2^16)
  std::uint8_t recovery_percent = 25;
  std::uint16_t max_data_per_block = 32;
  std::uint16_t shard_payload = 1200;
  bool encrypt = true;
  core::packet::SessionKey session_key{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                       0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01};
  std::uint64_t session_id = 0x0123456789ABCDEFull;
  // Bytes from offset 53 on, exactly as sent (empty: a 53-byte Welcome).
  Bytes tail;
};

struct HostOptions {
  WelcomeOptions welcome;
  // Answer only this many clock probes, then stay silent.
  std::optional<std::size_t> clock_replies;
  // Answer the first probe with a ModeReply instead of a ClockReply.
  bool foreign_clock_reply = false;
  // Added to every host time stamp, so the client sees this offset.
  std::int64_t clock_offset_ns = 0;
  // Hold the Welcome until approve() (or the delay, when no approval is
  // awaited).
  bool await_approval = false;
  std::chrono::milliseconds welcome_delay{0};
  bool accept_mode_switch = true;
  // Datagrams of probe traffic per speed test, each of this many bytes.
  std::size_t speed_test_datagrams = 500;
  std::size_t speed_test_datagram_bytes = 1000;
  std::uint32_t speed_test_host_value = 7;
  // A pause before the probe traffic, so that the client has begun counting.
  std::chrono::milliseconds speed_test_lead_in{0};
  // The duration the result reports; none: the duration asked for.
  std::optional<std::uint32_t> speed_test_reported_duration_ms;
  // Datagrams the result claims were sent beyond those that were: the
  // client counts them as lost.
  std::uint32_t speed_test_phantom_datagrams = 0;
  // False: the probe traffic goes out but no result ever follows.
  bool answer_speed_tests = true;
  // Called on the host's thread with an event name and its fields for each
  // step of the handshake and each control message the client sends.
  std::function<void(const std::string& event, nlohmann::ordered_json fields)> event_sink;
};

// Faults the data-plane sender injects, from one seed.
struct Faults {
  std::uint64_t seed = 1;
  double loss = 0;        // share of datagrams dropped (never more than a block can rebuild)
  double duplicate = 0;   // share sent twice
  double corrupt = 0;     // share with one byte flipped (counted like a loss)
  bool reorder = false;   // shuffle each frame's datagrams
  // Frames (by index) whose first block loses one shard more than its
  // recovery shards rebuild: they never complete.
  std::vector<std::uint32_t> break_frames{};
};

struct SentFrame {
  Bytes data;
  std::uint64_t capture_time_ns = 0;
  std::uint32_t frame_index = 0;
  std::uint32_t flags = 0;
};

struct LossReportSeen {
  std::uint32_t ppm;
  Clock::time_point at;
};

// What the host saw of one client session.
struct SessionRecord {
  Bytes hello;
  std::uint16_t client_data_port = 0;
  std::size_t clock_probes = 0;
  bool running = false;  // after the probing phase
  std::vector<Bytes> datagrams;  // every datagram from the client, as received
  std::vector<Clock::time_point> datagram_times;  // when each of them was recorded
  std::vector<LossReportSeen> loss_reports;
  std::vector<core::Mode> mode_switches;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> speed_tests;  // target_kbps, duration_ms
  std::size_t keyframe_requests = 0;
  std::vector<Clock::time_point> keyframe_request_times;
  std::size_t unknown_messages = 0;
  bool closed = false;
  std::uint64_t close_code = 0;
  std::string close_reason;
  std::string close_origin;
};

// The session side on an executor it is given; whoever accepts connections
// hands it those that open with a Hello, and forwards their datagrams and
// their close.
class SessionHost {
 public:
  SessionHost(asio::any_io_executor ex, HostOptions options);
  ~SessionHost();
  SessionHost(const SessionHost&) = delete;
  SessionHost& operator=(const SessionHost&) = delete;

  HostOptions& options() { return options_; }

  // Runs the session on `conn` after `hello`, the first message on
  // `control`, has been read; it becomes the current session.
  asio::awaitable<void> serve(core::quic::Connection conn, core::quic::Stream control, Bytes hello);
  void record_datagram(Bytes datagram);
  void record_close(const core::quic::CloseInfo& info);
  // Drops the handles of the current session (on the executor's thread).
  void forget_connection();
  // The host is going away: a Welcome still held is never sent.
  void shutdown();

  // Lets a held Welcome go.
  void approve();
  // Waits until the current session has finished probing; false on time-out.
  bool wait_running(std::chrono::milliseconds max);
  // Waits until the condition on the record holds (checked on every change).
  bool wait_for(std::chrono::milliseconds max, const std::function<bool(const SessionRecord&)>& done);
  SessionRecord record();
  std::size_t sessions_accepted();
  // Parts of the record a sender polls between frames.
  std::size_t keyframe_requests();
  core::Mode current_mode();
  // Now on the host's clock (the wall clock moved by the configured offset),
  // as capture time stamps carry it.
  std::uint64_t host_clock_ns() const;

  // Cuts each frame into shards, seals them and sends them to the client's
  // data port with the faults, pacing `frame_gap` between frames.
  // `last_sent`, when given, gets the moment each frame's last datagram left.
  bool send_frames(std::span<const SentFrame> frames, const Faults& faults,
                   std::chrono::microseconds frame_gap = std::chrono::microseconds{0},
                   std::vector<Clock::time_point>* last_sent = nullptr);
  // The datagrams send_frames would send for `frames`, sealed in advance
  // (a sender that must not spend its time on slicing and sealing).
  std::vector<Bytes> prepare_frames(std::span<const SentFrame> frames, const Faults& faults);
  // Sends prepared datagrams in batches of up to 64 per system call.
  bool send_prepared(std::span<const Bytes> datagrams);
  // One unreliable datagram to the client.
  bool send_datagram(Bytes datagram);
  // A control message to the client (framed).
  bool send_control(Bytes message);
  // Ends the session: closes the connection with code 0.
  void close_session(std::string reason = "host closed");

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  HostOptions options_;
};

namespace detail {
// Constructed before the SessionHost that runs on it.
struct OwnIo {
  asio::io_context io{1};
};
}  // namespace detail

// The session side in-process: its own thread, its own loopback endpoint,
// every connection taken as a session.
class TestHost : private detail::OwnIo, public SessionHost {
 public:
  explicit TestHost(HostOptions options);
  ~TestHost();

  std::uint16_t port() const { return port_; }
  const core::client::Fingerprint& fingerprint() const { return fingerprint_; }

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve_connection(core::quic::Connection conn);

  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::optional<core::quic::ServerEndpoint> endpoint_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  core::client::Fingerprint fingerprint_{};
};

// The Welcome the options describe.
Bytes encode_welcome(const WelcomeOptions& w, std::uint16_t data_port);

}  // namespace lumivar::testhost
