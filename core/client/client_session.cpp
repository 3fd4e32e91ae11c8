// GCC 14 reports the moved-from vector inside a std::variant carried by
// std::expected (the feedback queue's items) as maybe uninitialized; the
// variant is always engaged there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "core/client/client_session.h"

#include <system_error>

#include "core/client/session_handshake.h"
#include "core/client/session_task.h"
#include "core/support/thread_name.h"

namespace lumivar::core::client {

// Everything launch gathers for the handle, passed as one value to the private constructor. It
// holds the handle's ends of the queues; the opposite ends went to the session's thread in
// SessionPlumbing.
struct ClientSession::Parts {
  ConnectReady ready;
  Receiver<session::EncodedFrame> video_rx;
  Receiver<AudioPacket> audio_rx;
  Receiver<Rumble> rumble_rx;
  Receiver<HidOutput> hid_rx;
  Receiver<HostAux> aux_rx;
  std::thread thread;
  Sender<InputEvent> input_tx;
  Sender<MicPacket> mic_tx;
  Sender<GamepadExtra> gamepad_extra_tx;
  Sender<ControlCommand> control_tx;
  std::shared_ptr<SharedSpeedTest> speed_test;
  SharedStop stop;
  SharedCounter frames_dropped;
  std::shared_ptr<SharedMode> current_mode;
};

ClientSession::ClientSession(Parts p)
    : host_fp(p.ready.host_fp),
      clock_offset_ns(p.ready.clock_offset_ns),
      host_info(p.ready.host_info),
      thread_(std::move(p.thread)),
      input_tx_(std::move(p.input_tx)),
      gamepad_extra_tx_(std::move(p.gamepad_extra_tx)),
      control_tx_(std::move(p.control_tx)),
      frames_dropped_(std::move(p.frames_dropped)),
      mic_tx_(std::move(p.mic_tx)),
      speed_test_(std::move(p.speed_test)),
      stop_(std::move(p.stop)),
      current_mode_(std::move(p.current_mode)) {
  // A LockedReceiver contains a mutex and so cannot be moved as a whole; the receiver inside it is
  // moved in instead.
  video_rx_.rx = std::move(p.video_rx);
  audio_rx_.rx = std::move(p.audio_rx);
  rumble_rx_.rx = std::move(p.rumble_rx);
  hid_rx_.rx = std::move(p.hid_rx);
  aux_rx_.rx = std::move(p.aux_rx);
}

// The flag must be set before the join, or the join would wait on a session that was never told to
// stop. The members, with their queue ends, are destroyed after this body, so they outlive the
// thread. The last reference must not be dropped on the session's own thread, because a thread
// cannot join itself.
ClientSession::~ClientSession() {
  stop_->store(true);
  // The frame pump sees the flag within one pass; the session task then
  // closes the connection and the runtime shuts down, ending the thread.
  if (thread_.joinable()) thread_.join();
}

// Starts the session's thread and waits for its report; builds the handle.
struct SessionLauncher {
  // Both entry points, connect and connect_with, end up here; as a friend of ClientSession this
  // struct can reach Parts and the private constructor.
  static Result<std::shared_ptr<ClientSession>> launch(ConnectParams params, ClientSession::Duration timeout,
                                                       SessionTask task);
};

Result<std::shared_ptr<ClientSession>> ClientSession::connect(ConnectParams params, Duration timeout) {
  return SessionLauncher::launch(std::move(params), timeout, run_client_session);
}

// Same path as ClientSession::connect, but the caller supplies the coroutine that runs in place of
// run_client_session.
Result<std::shared_ptr<ClientSession>> connect_with(ConnectParams params, ClientSession::Duration timeout,
                                                    SessionTask task) {
  return SessionLauncher::launch(std::move(params), timeout, std::move(task));
}

Result<std::shared_ptr<ClientSession>> SessionLauncher::launch(ConnectParams params, ClientSession::Duration timeout,
                                                               SessionTask task) {
  // Queues towards the client are bounded, so a caller that stops reading cannot make them grow:
  // at most 16 video frames wait, for example. Those towards the host, and the status queue, are
  // unbounded.
  auto [video_tx, video_rx] = make_bounded_queue<session::EncodedFrame>(kVideoQueueCapacity);
  auto [audio_tx, audio_rx] = make_bounded_queue<AudioPacket>(kAudioQueueCapacity);
  auto [rumble_tx, rumble_rx] = make_bounded_queue<Rumble>(kRumbleQueueCapacity);
  auto [hid_tx, hid_rx] = make_bounded_queue<HidOutput>(kHidQueueCapacity);
  auto [aux_tx, aux_rx] = make_bounded_queue<HostAux>(kAuxQueueCapacity);
  auto [input_tx, input_rx] = make_unbounded_queue<InputEvent>();
  auto [mic_tx, mic_rx] = make_unbounded_queue<MicPacket>();
  auto [extra_tx, extra_rx] = make_unbounded_queue<GamepadExtra>();
  auto [control_tx, control_rx] = make_unbounded_queue<ControlCommand>();
  auto [status_tx, status_rx] = make_unbounded_queue<ConnectStatus>();

  auto stop = std::make_shared<std::atomic<bool>>(false);
  // Starts as the requested mode and is replaced below by the one the handshake reports.
  auto current_mode = std::make_shared<SharedMode>(params.mode);
  auto speed_test = std::make_shared<SharedSpeedTest>();
  auto frames_dropped = std::make_shared<std::atomic<std::uint64_t>>(0);

  // The thread's ends are moved, not copied. That matters most for status_tx: with no sender left
  // on this side, a thread that ends without reporting also ends the wait below. control_tx is the
  // exception; it is copied, because the frame pump sends control commands as well as the handle.
  SessionPlumbing plumbing{
      .status_tx = std::move(status_tx),
      .video_tx = std::move(video_tx),
      .audio_tx = std::move(audio_tx),
      .rumble_tx = std::move(rumble_tx),
      .hid_tx = std::move(hid_tx),
      .aux_tx = std::move(aux_tx),
      .input_rx = std::move(input_rx),
      .mic_rx = std::move(mic_rx),
      .gamepad_extra_rx = std::move(extra_rx),
      .control_rx = std::move(control_rx),
      .pump_control_tx = control_tx,
      .speed_test = speed_test,
      .current_mode = current_mode,
      .stop = stop,
      .frames_dropped = frames_dropped,
  };
  std::thread thread;
  // Starting a thread throws when the system refuses one; callers of launch get that as an I/O
  // error result instead of an exception.
  try {
    // The lambda is mutable so that its captures can be moved on. The task stays in the closure
    // and is passed by reference, which keeps it alive until run_session_runtime has returned.
    thread = std::thread(
        [params = std::move(params), plumbing = std::move(plumbing), task = std::move(task)]() mutable {
          name_this_thread("lumivar-client");
          run_session_runtime(std::move(params), std::move(plumbing), task);
        });
  } catch (const std::system_error& e) {
    return fail(CoreError::io(IoError::os(e.code().value())));
  }

  // Two layers of result: the outer one says whether a report arrived at all, the inner one
  // whether the handshake it describes succeeded.
  auto status = status_rx.recv_for(timeout);
  if (!status) {
    // No report in time, or the thread ended without one. The handle's ends
    // of the queues close before the stop flag is set, so a task that sees
    // the flag finds every queue closed.
    video_rx = {};
    audio_rx = {};
    rumble_rx = {};
    hid_rx = {};
    aux_rx = {};
    input_tx = {};
    mic_tx = {};
    extra_tx = {};
    control_tx = {};
    status_rx = {};
    stop->store(true);
    // Joining here would hold the caller past its time-out, and destroying a thread that is still
    // joinable would terminate the process. The thread owns what it was given, so it can outlive
    // this call.
    thread.detach();
    // A thread that ended early without a report gives this same error, even if much of the
    // time-out was left.
    return fail(CoreError::timeout());
  }
  if (!*status) {
    thread.detach();  // it finishes by itself
    return fail(status->error());
  }
  // `ready` refers into `status`, and its mode is read before the whole report is moved into
  // Parts.
  ConnectReady& ready = **status;
  current_mode->set(ready.mode);
  // The constructor is private, so std::make_shared could not call it; `new` is used from this
  // friend instead.
  return std::shared_ptr<ClientSession>(new ClientSession(ClientSession::Parts{
      .ready = std::move(ready),
      .video_rx = std::move(video_rx),
      .audio_rx = std::move(audio_rx),
      .rumble_rx = std::move(rumble_rx),
      .hid_rx = std::move(hid_rx),
      .aux_rx = std::move(aux_rx),
      .thread = std::move(thread),
      .input_tx = std::move(input_tx),
      .mic_tx = std::move(mic_tx),
      .gamepad_extra_tx = std::move(extra_tx),
      .control_tx = std::move(control_tx),
      .speed_test = std::move(speed_test),
      .stop = std::move(stop),
      .frames_dropped = std::move(frames_dropped),
      .current_mode = std::move(current_mode),
  }));
}

// Body of the session's thread. A runtime that cannot be built is reported through the status
// queue, so launch returns that error rather than a time-out. Otherwise the thread stays in
// block_on until the task completes, then shuts the runtime down.
void run_session_runtime(ConnectParams params, SessionPlumbing plumbing, const SessionTask& task) {
  auto runtime = SessionRuntime::build();
  if (!runtime) {
    plumbing.status_tx.try_send(std::unexpected(runtime.error()));
    return;
  }
  (*runtime)->block_on(task(**runtime, std::move(params), std::move(plumbing)));
  (*runtime)->shutdown();
}

Mode ClientSession::mode() const { return current_mode_->get(); }

// Shared by the four recv_ methods. Closed means the session's sender is gone; no_frame means that
// nothing came within `wait` and the caller may try again. The time spent getting the lock is not
// counted: with two callers each waiting 100 ms on one empty queue, the second may return after
// about 200 ms. Callers on different queues do not delay each other.
template <typename T>
Result<T> ClientSession::receive(LockedReceiver<T>& queue, Duration wait) {
  std::lock_guard lock(queue.mutex);
  auto item = queue.rx.recv_for(wait);
  if (item) return std::move(*item);
  return fail(item.error() == RecvError::Disconnected ? CoreError::closed() : CoreError::no_frame());
}

Result<session::EncodedFrame> ClientSession::recv_video(Duration wait) { return receive(video_rx_, wait); }
Result<AudioPacket> ClientSession::recv_audio(Duration wait) { return receive(audio_rx_, wait); }
Result<Rumble> ClientSession::recv_rumble(Duration wait) { return receive(rumble_rx_, wait); }
Result<HidOutput> ClientSession::recv_hid_output(Duration wait) { return receive(hid_rx_, wait); }

Result<void> ClientSession::send_mic(std::uint32_t seq, std::uint64_t timestamp_ns, std::vector<std::uint8_t> opus) {
  // MicPacket takes the timestamp first and the sequence number second, the reverse of this
  // method's parameters.
  if (mic_tx_.try_send(MicPacket{timestamp_ns, seq, std::move(opus)}) != SendResult::Sent) {
    return fail(CoreError::closed());
  }
  return {};
}

Result<void> ClientSession::start_speed_test(std::uint32_t target_kbps, std::uint32_t duration_ms) {
  {
    // The shared state is begun before the command is queued, so the session cannot act on the
    // command while the state still belongs to the previous test. The inner scope releases the
    // lock before the push.
    std::lock_guard lock(speed_test_->mutex);
    begin_speed_test(speed_test_->state);
  }
  if (control_tx_.try_send(SpeedTestCommand{target_kbps, duration_ms}) != SendResult::Sent) {
    return fail(CoreError::closed());
  }
  return {};
}

void ClientSession::send_input(const InputEvent& event) { input_tx_.try_send(event); }
void ClientSession::send_gamepad_extra(const GamepadExtra& extra) { gamepad_extra_tx_.try_send(extra); }
void ClientSession::send_control(ControlCommand command) { control_tx_.try_send(std::move(command)); }

SpeedTestReport ClientSession::speed_test_report() const {
  std::lock_guard lock(speed_test_->mutex);
  // The `client::` qualifier is needed: the bare name would find this member function, which takes
  // no arguments, and not the free function.
  return client::speed_test_report(speed_test_->state);
}

}  // namespace lumivar::core::client
