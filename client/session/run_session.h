#pragma once
// run_session: the body of the lumivar-session thread that the window
// starts for each streaming session. It connects, reports to the window,
// decodes every picture the host sends into the picture queue, asks for
// keyframes after losses, publishes statistics about once a second, and
// ends when the stop flag is set or the host ends the session, releasing
// what it owns in a fixed order.

#include <atomic>
#include <cstddef>
#include <memory>

#include "client/session/session_msg.h"
#include "client/session/session_request.h"
#include "client/video/decoded_frame.h"
#include "core/support/queue.h"

namespace lumivar::client::session {

// The picture queue toward the window holds two; a new picture displaces
// the oldest.
inline constexpr std::size_t kDecodedFrameQueueCapacity = 2;

using StopFlag = std::shared_ptr<std::atomic<bool>>;

// Runs to completion on the calling thread. Every outcome travels as
// SessionMsg items on `ui_tx` (unbounded) and through `stop_flag`, which
// asks the session to end and which the session sets when it has ended.
void run_session(SessionRequest request, core::Sender<SessionMsg> ui_tx, core::Sender<video::DecodedFrame> frame_tx,
                 StopFlag stop_flag);

}  // namespace lumivar::client::session
