#pragma once
// The control stream after the handshake: a reader that turns the stream
// into whole messages, and the control task that sends queued commands and
// acts on the host's messages.
//
// A read that is cancelled half-way through a frame would lose the bytes it
// had taken, so the stream is read by one task that is never cancelled
// mid-session; everyone else waits on its inbox, which can be cancelled (the
// clock probe's deadline, the control task's race against the command queue)
// without losing anything.

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "core/client/async_queue.h"
#include "core/client/control_frame.h"
#include "core/client/control_messages.h"
#include "core/client/session_runtime.h"
#include "core/client/session_shared.h"
#include "core/quic/quic.h"

namespace lumivar::core::client {

class ControlInbox {
 public:
  // Starts the reader task on `runtime`.
  static std::shared_ptr<ControlInbox> start(SessionRuntime& runtime, quic::Stream stream);

  // The next message, or the read error that ended the stream (repeated on
  // every later call); nullopt when the wait was cancelled. Never race it
  // against another wait: a message it took would be lost with the loser.
  asio::awaitable<std::optional<quic::TransportResult<Bytes>>> next();
  // A message is waiting (or the error).
  bool ready() const;
  // Waits until a message may have arrived; may wake spuriously. Safe to
  // race: it takes nothing from the inbox. False when cancelled.
  asio::awaitable<bool> wait_ready();

  explicit ControlInbox(asio::any_io_executor executor);

 private:
  using Channel = asio::experimental::concurrent_channel<void(std::error_code, quic::TransportResult<Bytes>)>;
  using Bell = asio::experimental::concurrent_channel<void(std::error_code)>;
  static asio::awaitable<void> reader(std::shared_ptr<ControlInbox> inbox, quic::Stream stream);

  Channel channel_;
  Bell bell_;  // rung after each message, holds at most one ring
  std::optional<quic::TransportError> failed_;  // touched only by the one consumer at a time
};

struct ControlTaskLinks {
  quic::Stream stream;
  std::shared_ptr<ControlInbox> inbox;
  Receiver<ControlCommand> control_rx;
  std::shared_ptr<SharedMode> current_mode;
  std::shared_ptr<SharedSpeedTest> speed_test;
};

asio::awaitable<void> control_task(ControlTaskLinks links);

// What the control task does with one host message.
void apply_host_control_message(ByteSpan message, SharedMode& current_mode, SharedSpeedTest& speed_test);

}  // namespace lumivar::core::client
