/*
 * Carries one streaming session from the connect attempt to the last release, driven from the
 * calling thread. run_session connects, opens the decoder, starts sound and hands control to
 * StreamLoop, whose passes each take at most one video frame and then look after losses, sound and
 * statistics. StreamLoop borrows the session, decoder, sound and senders by reference, so
 * run_session keeps them alive until run returns and takes them apart afterwards. Results leave
 * through two queues: messages for the window and decoded pictures.
 */
#include "client/session/run_session.h"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "client/session/keyframe_requests.h"
#include "client/session/session_audio.h"
#include "client/session/stats_window.h"
#include "client/video/video_decoder.h"
#include "core/client/client_session.h"
#include "core/support/log.h"

namespace lumivar::client::session {
namespace {

using namespace std::chrono_literals;
using core::client::ClientSession;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLog = "lumivar_client::session";
// Longest wait for video in one pass. Without new pictures, sound, losses and the stop flag still
// get their turn about every 4 ms.
constexpr auto kVideoWait = 4ms;

core::Result<std::shared_ptr<ClientSession>> connect_to_host(SessionRequest request) {
  const auto timeout = request.connect_timeout;
  return ClientSession::connect(
      {
          .host = request.addr,
          .port = request.port,
          .mode = request.mode,
          .compositor = request.compositor,
          .gamepad = request.gamepad,
          .bitrate_kbps = request.bitrate_kbps,
          .extra_flag = 0,
          .audio_channels = request.audio_channels,
          .extra = std::nullopt,
          .pin = request.pinned_fp,
          .identity = core::client::ClientIdentity{request.cert_pem, request.key_pem},
      },
      timeout);
}

// Only a Crypto error sets trust_rejected, since a timeout or another failure says nothing certain
// about the host's identity.
ConnectFailed connect_failure(const core::CoreError& error) {
  switch (error.kind()) {
    case core::CoreError::Kind::Crypto:
      return {.trust_rejected = true, .msg = "Host identity rejected — wrong fingerprint, or the host requires pairing"};
    case core::CoreError::Kind::Timeout: return {.trust_rejected = false, .msg = "Connection timed out"};
    default: return {.trust_rejected = false, .msg = "Connect failed: " + error.debug()};
  }
}

std::uint64_t wall_clock_ns() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A clock set before the epoch counts as 0; a plain cast would turn the negative value into a
  // huge unsigned one.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::string_view picture_path(const video::DecodedFrame& picture) {
  return std::holds_alternative<video::Dmabuf>(picture) ? "vaapi-dmabuf" : "software";
}

std::pair<std::uint32_t, std::uint32_t> picture_size(const video::DecodedFrame& picture) {
  return std::visit([](const auto& p) { return std::pair{p.width, p.height}; }, picture);
}

// The streaming loop's state, local to the session thread.
class StreamLoop {
 public:
  // The loss count at this moment becomes the baseline for keyframe requests and the first
  // statistics window starts now, so the loop is built just before run.
  StreamLoop(ClientSession& session, video::VideoDecoder& decoder, SessionAudio& audio,
             core::Sender<SessionMsg>& ui_tx, core::Sender<video::DecodedFrame>& frame_tx)
      : session_(session),
        decoder_(decoder),
        audio_(audio),
        ui_tx_(ui_tx),
        frame_tx_(frame_tx),
        clock_offset_ns_(session.clock_offset_ns),
        window_(Clock::now()),
        keyframes_(session.frames_dropped()) {}

  // Passes until the stop flag is set or the session ends; the end reason
  // (none when the stop flag ended it).
  std::optional<std::string> run(const std::atomic<bool>& stop_flag) {
    while (!stop_flag.load()) {
      if (auto reason = pass()) return *reason;
    }
    return std::nullopt;
  }

  std::uint64_t total_frames() const { return total_frames_; }

  // The latency samples go first at the end.
  void release_window() { window_.reset(); }

 private:
  // One pass; a reason when the session is over.
  std::optional<std::string> pass() {
    // NoFrame falls through to the work below, just as a received frame does. Closed and other
    // errors return at once, so the rest of the pass is skipped.
    auto frame = session_.recv_video(kVideoWait);
    if (frame) {
      on_frame(std::move(*frame));
    } else if (frame.error().kind() == core::CoreError::Kind::Closed) {
      return "Host ended the session";
    } else if (frame.error().kind() != core::CoreError::Kind::NoFrame) {
      return "session: " + frame.error().debug();
    }
    request_keyframe_after_loss();
    take_sound();
    publish_window();
    return std::nullopt;
  }

  void on_frame(core::session::EncodedFrame frame) {
    const auto t0 = Clock::now();
    auto decoded = decoder_.decode(frame.data);
    // A frame that fails to decode is skipped and the stream goes on; it enters neither the frame
    // total nor the window.
    if (!decoded) {
      log::debug(kLog, "decode error (recovering)", log::field("error", decoded.error().message()));
      return;
    }
    if (!*decoded) return;
    video::DecodedFrame picture = std::move(**decoded);
    if (++total_frames_ == 1) {
      const auto [width, height] = picture_size(picture);
      log::info(kLog, "first frame decoded", log::field("width", width), log::field("height", height),
                log::field("path", picture_path(picture)));
    }
    // Both figures are taken before the picture is queued, so they leave out its time in the
    // queue. Latency needs the wall clock to be set against the host's capture time.
    const auto latency_us = latency_sample_us(wall_clock_ns(), clock_offset_ns_, frame.capture_time_ns);
    const auto decode_time = Clock::now() - t0;
    // A displaced picture, or this one when the window's end is gone, is
    // released right here.
    (void)frame_tx_.force_send(std::move(picture));
    window_->add_picture(frame.data.size(), decode_time, latency_us);
  }

  // With a count of 5 at the start, 7 asks at once; 8 seen 50 ms later is absorbed and does not
  // ask even after the hold-off, but 9 seen at 130 ms does.
  void request_keyframe_after_loss() {
    const std::uint64_t dropped = session_.frames_dropped();
    if (!keyframes_.should_request(dropped, Clock::now())) return;
    session_.send_control(core::client::RequestKeyframeCommand{});
    log::debug(kLog, "requested keyframe (loss recovery)", log::field("dropped", dropped));
  }

  // Takes the packets already waiting without blocking. The drain stops at the first result
  // without a packet, whatever its cause, and does not itself end the session.
  void take_sound() {
    while (auto packet = session_.recv_audio(0ns)) audio_.play(std::move(*packet));
  }

  void publish_window() {
    if (!window_->due(Clock::now())) return;
    const auto summary = window_->close(Clock::now());
    log::debug(kLog, "stream window", log::field("fps", summary.frames), log::field("lat_p50_us", summary.lat_p50_us),
               log::field("total_frames", total_frames_));
    (void)ui_tx_.try_send(summary.stats);
  }

  ClientSession& session_;
  video::VideoDecoder& decoder_;
  SessionAudio& audio_;
  core::Sender<SessionMsg>& ui_tx_;
  core::Sender<video::DecodedFrame>& frame_tx_;
  const std::int64_t clock_offset_ns_;
  std::uint64_t total_frames_ = 0;
  // Optional so that release_window can free the samples before the loop itself goes; on_frame and
  // publish_window dereference it, so no pass may follow.
  std::optional<StatsWindow> window_;
  KeyframeRequests keyframes_;
};

}  // namespace

void run_session(SessionRequest request, core::Sender<SessionMsg> ui_tx, core::Sender<video::DecodedFrame> frame_tx,
                 StopFlag stop_flag) {
  const bool mic_enabled = request.mic_enabled;

  // Connect; the request, with its private key, goes with the attempt.
  auto connected = connect_to_host(std::move(request));
  if (!connected) {
    (void)ui_tx.try_send(connect_failure(connected.error()));
    return;
  }
  std::shared_ptr<ClientSession> session = std::move(*connected);
  (void)ui_tx.try_send(Connected{.mode = session->mode(), .host_fp = session->host_fp, .session = session});

  // The decoder; without one the session ends before it streams.
  auto opened = video::VideoDecoder::open();
  // Connected has already been sent, so this failure is reported as Ended, not ConnectFailed.
  if (!opened) {
    (void)ui_tx.try_send(Ended{.reason = "video decoder: " + opened.error().message()});
    session.reset();
    stop_flag.reset();
    frame_tx = {};
    ui_tx = {};
    return;
  }
  std::optional<video::VideoDecoder> decoder(std::move(*opened));

  // Sound and microphone, each optional.
  SessionAudio audio;
  audio.start_playback(*session);
  if (mic_enabled) audio.start_microphone(session);

  // Stream.
  StreamLoop loop(*session, *decoder, audio, ui_tx, frame_tx);
  const std::optional<std::string> reason = loop.run(*stop_flag);

  // End: report, then release in a fixed order.
  log::info(kLog, "session ended", log::field("total_frames", loop.total_frames()),
            log::field("reason", reason ? std::string_view(*reason) : std::string_view("user")));
  // Set before Ended is sent, so whoever handles that message finds the flag set even when the
  // host ended the session.
  stop_flag->exchange(true);
  (void)ui_tx.try_send(Ended{.reason = reason});
  loop.release_window();
  // Stops the microphone while this thread still holds the session, which the uplink shares.
  audio.stop();
  decoder.reset();
  session.reset();
  stop_flag.reset();
  frame_tx = {};
  ui_tx = {};
}

}  // namespace lumivar::client::session
