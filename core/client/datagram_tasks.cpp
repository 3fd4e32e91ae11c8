/*
 * Carries session records between in-process queues and a connection's datagrams. The three client
 * senders share one loop and differ in their encoder; datagram_task does the reverse, parsing each
 * arrival and filing it by type. Records are never retried in either direction. The close watcher
 * runs beside them and only sets the stop flag.
 */
#include "core/client/datagram_tasks.h"

#include <asio/this_coro.hpp>

#include "core/client/async_queue.h"

namespace lumivar::core::client {
namespace {

// The parameters are taken by value because the coroutine keeps running after its caller has
// returned; references would dangle.
template <typename T, typename Encode>
asio::awaitable<void> send_each(quic::Connection connection, Receiver<T> rx, Encode encode) {
  AsyncReceiver<T> inbox(co_await asio::this_coro::executor, std::move(rx));
  while (auto record = co_await inbox.next()) {
    // Whatever the connection says (too large, unsupported, gone), the
    // record is simply lost: these are datagrams.
    (void)connection.send_datagram(encode(*record));
  }
}

}  // namespace

asio::awaitable<void> input_task(quic::Connection connection, Receiver<InputEvent> input_rx) {
  // This is a plain function that hands back send_each's coroutine, so both arguments have to be
  // moved into it. The lambda captures nothing for the same reason.
  return send_each(std::move(connection), std::move(input_rx), [](const InputEvent& event) {
    const auto wire = encode_input_event(event);
    return std::vector<std::uint8_t>(wire.begin(), wire.end());
  });
}

asio::awaitable<void> mic_task(quic::Connection connection, Receiver<MicPacket> mic_rx) {
  return send_each(std::move(connection), std::move(mic_rx), [](const MicPacket& p) { return encode_mic_packet(p); });
}

asio::awaitable<void> gamepad_extra_task(quic::Connection connection, Receiver<GamepadExtra> gamepad_extra_rx) {
  return send_each(std::move(connection), std::move(gamepad_extra_rx),
                   [](const GamepadExtra& e) { return encode_gamepad_extra(e); });
}

// Each record goes out with try_send, so a full queue for one kind doesn't hold up the others.
void file_host_datagram(std::span<const std::uint8_t> datagram, HostQueues& queues) {
  auto record = parse_host_datagram(datagram);
  if (!record) return;
  if (auto* audio = std::get_if<AudioPacket>(&*record)) {
    queues.audio_tx.try_send(std::move(*audio));
  } else if (auto* rumble = std::get_if<Rumble>(&*record)) {
    queues.rumble_tx.try_send(*rumble);
  } else if (auto* hid = std::get_if<HidOutput>(&*record)) {
    queues.hid_tx.try_send(std::move(*hid));
  } else {
    // HostAux is the last alternative of HostRecord; a new one needs its own branch above, or
    // std::get throws here.
    queues.aux_tx.try_send(std::get<HostAux>(*record));
  }
}

asio::awaitable<void> datagram_task(quic::Connection connection, HostQueues queues) {
  for (;;) {
    auto datagram = co_await connection.recv_datagram();
    if (!datagram) co_return;  // the connection closed; the queues go with us
    file_host_datagram(*datagram, queues);
  }
}

asio::awaitable<void> close_watch_task(quic::Connection connection, SharedStop stop) {
  (void)co_await connection.closed();
  // The result of closed() is discarded, so the flag is set whatever the reason for the close.
  stop->store(true, std::memory_order_seq_cst);
}

}  // namespace lumivar::core::client
