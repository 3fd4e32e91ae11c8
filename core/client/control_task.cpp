/*
 * A reader coroutine takes whole frames from the stream, puts them in the inbox channel and rings
 * a bell; the control task serves that inbox and the command queue from one loop. Commands are
 * encoded and written to the stream, while host messages update the shared mode or the speed-test
 * state. The loop waits on wake-ups alone and takes items afterwards. It ends when a write fails,
 * a read error comes out of the inbox, the command queue is disconnected or a wait is cancelled.
 */
#include "core/client/control_task.h"

#include <random>
#include <variant>

#include <asio/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/client/control_stream.h"
#include "core/support/log.h"

namespace lumivar::core::client {
namespace {

constexpr std::string_view kLog = "lumivar_core::client";
// Messages read ahead of their consumer; the reader waits when it is full.
constexpr std::size_t kInboxDepth = 16;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Each thread seeds its own generator on first use, so no lock is needed.
bool coin_flip() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1u) != 0;
}

}  // namespace

// Room for one ring lets the bell remember a message that came while nobody was waiting; later
// rings merge into that one.
ControlInbox::ControlInbox(asio::any_io_executor executor) : channel_(executor, kInboxDepth), bell_(executor, 1) {}

std::shared_ptr<ControlInbox> ControlInbox::start(SessionRuntime& runtime, quic::Stream stream) {
  auto inbox = std::make_shared<ControlInbox>(runtime.executor());
  // The reader holds its own shared_ptr, so the inbox lives at least as long as the reader does,
  // even if the caller lets go of it.
  runtime.spawn(reader(inbox, std::move(stream)), "control reader");
  return inbox;
}

asio::awaitable<void> ControlInbox::reader(std::shared_ptr<ControlInbox> inbox, quic::Stream stream) {
  for (;;) {
    auto message = co_await async_read_control_frame(stream);
    const bool failed = !message.has_value();
    // This waits while the channel is full, which also pauses reading from the stream. A read
    // error travels through the same channel, so the consumer gets it after the messages that were
    // read before it.
    auto [ec] = co_await inbox->channel_.async_send(std::error_code{}, std::move(message),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // The ring must follow the send. Rung first, it could wake a consumer that finds nothing and
    // waits again, with no second ring for the message. A failed try_send because a ring is
    // already pending does no harm.
    inbox->bell_.try_send(std::error_code{});
    if (failed) co_return;
  }
}

asio::awaitable<bool> ControlInbox::wait_ready() {
  auto [ec] = co_await bell_.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// A stored error counts as ready, so the control task goes on to next() and doesn't wait for a
// bell that the finished reader no longer rings.
bool ControlInbox::ready() const { return failed_.has_value() || channel_.ready(); }

asio::awaitable<std::optional<quic::TransportResult<Bytes>>> ControlInbox::next() {
  if (failed_) co_return std::unexpected(*failed_);
  auto [ec, message] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  // The reader stops after one error and the channel gives it out once, so this copy is what later
  // calls return.
  if (!message) failed_ = message.error();
  co_return std::move(message);
}

void apply_host_control_message(ByteSpan message, SharedMode& current_mode, SharedSpeedTest& speed_test) {
  std::visit(Overloaded{
                 [&](const ModeReply& reply) {
                   // Only an accepted reply changes the shared mode; a refusal is just logged.
                   if (reply.accepted) {
                     current_mode.set(reply.mode);
                     log::info(kLog, "host accepted mode switch", log::field("mode", reply.mode));
                   } else {
                     log::warn(kLog, "host rejected mode switch", log::field("active", reply.mode));
                   }
                 },
                 [&](const SpeedTestResult& result) {
                   std::uint64_t delivered = 0;
                   {
                     // The lock covers the freeze and the copy of the packet count, and is
                     // released before logging, so other users of this mutex don't wait for the
                     // log.
                     std::lock_guard lock(speed_test.mutex);
                     freeze_speed_test(speed_test.state, result);
                     delivered = speed_test.state.frozen_packets;
                   }
                   log::info(kLog, "speed-test probe result", log::field("host_goodput_bytes", result.host_goodput_bytes),
                             log::field("wire_packets_sent", result.wire_packets_sent),
                             log::field("send_dropped", result.send_dropped), log::field("duration_ms", result.duration_ms),
                             log::field("delivered_packets", delivered));
                 },
                 [&](const UnknownControlMessage&) { log::warn(kLog, "unknown control message — ignoring"); },
             },
             decode_host_control_message(message));
}

// The links are taken by value and live in the coroutine's frame, which keeps the references in
// the two lambdas below valid across every suspension.
asio::awaitable<void> control_task(ControlTaskLinks links) {
  using namespace asio::experimental::awaitable_operators;
  AsyncReceiver<ControlCommand> commands(co_await asio::this_coro::executor, std::move(links.control_rx));

  // Serves one command; false ends the task.
  auto serve_command = [&]() -> asio::awaitable<bool> {
    auto command = commands.try_recv();
    // A wake-up that finds the queue empty is no reason to stop; only a disconnected queue ends
    // the task here.
    if (!command) co_return command.error() != RecvError::Disconnected;
    const Bytes message = encode_control_command(*command);
    co_return (co_await async_write_control_frame(links.stream, message)).has_value();
  };
  // Serves one host message; false ends the task.
  auto serve_message = [&](std::optional<quic::TransportResult<Bytes>> message) {
    // A cancelled wait and a read error both end the task. An empty or unknown message does not:
    // it is decoded, logged and passed over.
    if (!message || !*message) return false;
    apply_host_control_message(**message, *links.current_mode, *links.speed_test);
    return true;
  };

  for (;;) {
    const bool command_ready = commands.has_item();
    const bool message_ready = links.inbox->ready();
    // With both sources ready a coin decides, so a steady flow from one can't starve the other.
    // With just a command ready, the coin is not thrown.
    if (command_ready && (!message_ready || coin_flip())) {
      if (!co_await serve_command()) co_return;
      continue;
    }
    if (message_ready) {
      if (!serve_message(co_await links.inbox->next())) co_return;
      continue;
    }
    // Nothing ready: wait for either to ring. Only wake-ups race here, never
    // the items themselves, and the next pass looks again at both sources,
    // so a ring lost with the loser of the race costs nothing.
    auto woke = co_await (commands.wait() || links.inbox->wait_ready());
    if (woke.index() == 0) {
      if (!std::get<0>(woke)) co_return;  // cancelled
      // The queue changed: an item arrived, or its last sender went.
      if (!co_await serve_command()) co_return;
      continue;
    }
    // The bell may still hold the ring of a message already served. The next pass then finds
    // nothing ready and waits again.
    if (!std::get<1>(woke)) co_return;  // cancelled
  }
}

}  // namespace lumivar::core::client
