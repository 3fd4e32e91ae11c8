#pragma once
// Internal to core/client: what ClientSession::connect hands to the session's
// own thread ("lumivar-client"), and the seam through which the thread and
// queue plumbing run with another task (the tests' scripted sessions).

#include <functional>
#include <memory>

#include <asio/awaitable.hpp>

#include "core/client/client_session.h"
#include "core/client/session_runtime.h"
#include "core/client/session_shared.h"

namespace lumivar::core::client {

using ConnectStatus = std::expected<ConnectReady, CoreError>;

// Everything the session's thread gets besides the parameters.
struct SessionPlumbing {
  Sender<ConnectStatus> status_tx;
  Sender<session::EncodedFrame> video_tx;
  Sender<AudioPacket> audio_tx;
  Sender<Rumble> rumble_tx;
  Sender<HidOutput> hid_tx;
  Sender<HostAux> aux_tx;
  Receiver<InputEvent> input_rx;
  Receiver<MicPacket> mic_rx;
  Receiver<GamepadExtra> gamepad_extra_rx;
  Receiver<ControlCommand> control_rx;
  Sender<ControlCommand> pump_control_tx;  // the frame pump's loss reports
  std::shared_ptr<SharedSpeedTest> speed_test;
  std::shared_ptr<SharedMode> current_mode;
  SharedStop stop;
  SharedCounter frames_dropped;
};

// The task that carries the session on its runtime: the handshake, then the
// connected session (run_client_session).
using SessionTask = std::function<asio::awaitable<void>(SessionRuntime&, ConnectParams, SessionPlumbing)>;

// ClientSession::connect with `task` in place of run_client_session.
Result<std::shared_ptr<ClientSession>> connect_with(ConnectParams params, ClientSession::Duration timeout,
                                                    SessionTask task);

// The lumivar-client thread's work: builds the runtime, runs the session
// task to completion, shuts the runtime down.
void run_session_runtime(ConnectParams params, SessionPlumbing plumbing, const SessionTask& task);

}  // namespace lumivar::core::client
