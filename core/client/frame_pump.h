#pragma once
// The frame pump: the one piece of blocking work that drives a session's
// data plane. Each pass publishes the loss counter, feeds a running speed
// test, reports loss to the host at most every 750 ms, and polls one frame
// for the playback loop. It runs until the stop flag is set or the data
// socket fails, and writes no log events.

#include <chrono>
#include <cstdint>

#include "core/client/control_messages.h"
#include "core/client/loss_report.h"
#include "core/client/session_shared.h"
#include "core/session/data_session.h"
#include "core/session/encoded_frame.h"
#include "core/session/session_stats.h"
#include "core/support/queue.h"

namespace lumivar::core::client {

// The longest the pump waits for a datagram on an idle socket before it
// looks at its stop flag and the loss timer again.
inline constexpr std::chrono::microseconds kPumpIdleSleep{300};
// Frames the host marks with this flag bit are never shown.
inline constexpr std::uint32_t kSkipFrameFlag = 8;

struct FramePumpLinks {
  Sender<session::EncodedFrame> video_tx;
  Sender<ControlCommand> control_tx;
  SharedStop stop;
  SharedCounter frames_dropped;
  std::shared_ptr<SharedSpeedTest> speed_test;
};

PumpCounters read_counters(const session::SessionStats& stats);

// The time the loss-report window runs on.
struct SteadyNow {
  LossReportWindow::Clock::time_point operator()() const { return LossReportWindow::Clock::now(); }
};

// `Source` offers poll_frame() -> Result<EncodedFrame>, stats() ->
// const SessionStats& and wait_readable(max) -> Result<bool> (the
// DataSession; a scripted source in tests). `now` gives the time for loss
// reports (a clock the test moves, in tests).
template <typename Source, typename Now = SteadyNow>
void run_frame_pump(Source& source, FramePumpLinks& links, Now now = {}) {
  LossReportWindow window(now());
  while (!links.stop->load()) {
    const PumpCounters counters = read_counters(source.stats());
    links.frames_dropped->store(counters.frames_dropped);

    bool testing = false;
    {
      std::lock_guard lock(links.speed_test->mutex);
      SpeedTestState& st = links.speed_test->state;
      testing = st.active && !st.done;
      sample_speed_test(st, counters.datagrams_received, counters.bytes_received);
    }
    // During a speed test the probe traffic would read as loss; the window
    // neither reports nor moves until the host's result arrives.
    if (!testing) {
      if (const auto ppm = window.due(counters, now())) {
        links.control_tx.try_send(LossReportCommand{*ppm});  // a closed queue discards it
        window.reported(counters, now());
      }
    }

    auto frame = source.poll_frame();
    if (frame) {
      if ((frame->flags & kSkipFrameFlag) == 0) links.video_tx.try_send(std::move(*frame));
    } else if (frame.error().kind() == CoreError::Kind::NoFrame) {
      // Woken by the next datagram, or after the idle bound at the latest.
      // A failing wait needs no handling here: the next poll reports the
      // socket's error.
      (void)source.wait_readable(kPumpIdleSleep);
    } else {
      break;
    }
  }
}

// Owns the data session and the links; both go when the pump ends, which
// closes the data socket and disconnects the video queue.
void frame_pump(session::DataSession session, FramePumpLinks links);

}  // namespace lumivar::core::client
