#pragma once
// ClientSession: the handle through which the rest of the client uses one
// connected streaming session. `connect` blocks until the handshake on the
// session's own thread ("lumivar-client") reports, or its time-out passes;
// the handle is shared by reference count, and dropping the last reference
// stops the session and joins that thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/client/client_identity.h"
#include "core/client/control_messages.h"
#include "core/client/datagram_formats.h"
#include "core/client/session_shared.h"
#include "core/client/speed_test.h"
#include "core/client/welcome.h"
#include "core/session/encoded_frame.h"
#include "core/support/core_error.h"
#include "core/support/mode.h"
#include "core/support/queue.h"

namespace lumivar::core::client {

inline constexpr std::size_t kVideoQueueCapacity = 16;
inline constexpr std::size_t kAudioQueueCapacity = 64;
inline constexpr std::size_t kRumbleQueueCapacity = 16;
inline constexpr std::size_t kHidQueueCapacity = 32;
inline constexpr std::size_t kAuxQueueCapacity = 8;
inline constexpr std::uint64_t kMaxFrameBytes = 64ull * 1024 * 1024;

// What connect was asked for; moved into the session's thread.
struct ConnectParams {
  std::string host;
  std::uint16_t port = 0;
  Mode mode;
  std::uint8_t compositor = 0;
  std::uint8_t gamepad = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint8_t extra_flag = 0;
  std::uint8_t audio_channels = 2;
  std::optional<std::string> extra{};
  std::optional<Fingerprint> pin{};
  std::optional<ClientIdentity> identity{};
};

// The handshake's success report.
struct ConnectReady {
  Fingerprint host_fp{};            // zeros when none was recorded
  std::int64_t clock_offset_ns = 0;  // host clock minus client clock
  Mode mode;                         // what the host streams
  HostStreamInfo host_info;
};

class ClientSession {
 public:
  using Duration = std::chrono::nanoseconds;

  // Call with designated initialisers: ClientSession::connect({.host = ..., .port = ..., .mode = ...}, 15s).
  static Result<std::shared_ptr<ClientSession>> connect(ConnectParams params, Duration timeout);

  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;
  ~ClientSession();

  Mode mode() const;
  Result<session::EncodedFrame> recv_video(Duration wait);
  Result<AudioPacket> recv_audio(Duration wait);
  Result<Rumble> recv_rumble(Duration wait);
  Result<HidOutput> recv_hid_output(Duration wait);
  Result<void> send_mic(std::uint32_t seq, std::uint64_t timestamp_ns, std::vector<std::uint8_t> opus);
  Result<void> start_speed_test(std::uint32_t target_kbps, std::uint32_t duration_ms);
  SpeedTestReport speed_test_report() const;

  // Pushes into the session's unbounded client-to-host queues, from any
  // thread; an item for a queue whose task has ended is dropped silently.
  void send_input(const InputEvent& event);
  void send_gamepad_extra(const GamepadExtra& extra);
  void send_control(ControlCommand command);

  // The frame pump's mirror of the data plane's dropped-frame counter.
  std::uint64_t frames_dropped() const { return frames_dropped_->load(std::memory_order_relaxed); }

  const Fingerprint host_fp;
  const std::int64_t clock_offset_ns;
  const HostStreamInfo host_info;

 private:
  template <typename T>
  struct LockedReceiver {
    std::mutex mutex;  // held for the whole wait: receivers are served in turn
    Receiver<T> rx;
  };

  struct Parts;
  explicit ClientSession(Parts parts);
  // Builds the handle once the session's thread has reported (session_task.h).
  friend struct SessionLauncher;

  template <typename T>
  static Result<T> receive(LockedReceiver<T>& queue, Duration wait);

  LockedReceiver<session::EncodedFrame> video_rx_;
  LockedReceiver<AudioPacket> audio_rx_;
  LockedReceiver<Rumble> rumble_rx_;
  LockedReceiver<HidOutput> hid_rx_;
  LockedReceiver<HostAux> aux_rx_;
  std::thread thread_;
  Sender<InputEvent> input_tx_;
  Sender<GamepadExtra> gamepad_extra_tx_;
  Sender<ControlCommand> control_tx_;
  SharedCounter frames_dropped_;
  Sender<MicPacket> mic_tx_;
  std::shared_ptr<SharedSpeedTest> speed_test_;
  SharedStop stop_;
  std::shared_ptr<SharedMode> current_mode_;
};

}  // namespace lumivar::core::client
