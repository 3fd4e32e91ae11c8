#pragma once
// The session's datagram tasks: three senders that turn queued records into
// unreliable datagrams, the receiver that files the host's datagrams into
// their queues, and the close watcher that turns the end of the connection
// into the session's stop flag. None of them logs.

#include <asio/awaitable.hpp>

#include "core/client/datagram_formats.h"
#include "core/client/session_shared.h"
#include "core/quic/quic.h"
#include "core/support/queue.h"

namespace lumivar::core::client {

asio::awaitable<void> input_task(quic::Connection connection, Receiver<InputEvent> input_rx);
asio::awaitable<void> mic_task(quic::Connection connection, Receiver<MicPacket> mic_rx);
asio::awaitable<void> gamepad_extra_task(quic::Connection connection, Receiver<GamepadExtra> gamepad_extra_rx);

struct HostQueues {
  Sender<AudioPacket> audio_tx;
  Sender<Rumble> rumble_tx;
  Sender<HidOutput> hid_tx;
  Sender<HostAux> aux_tx;
};

// Files one host datagram; full queues and gone receivers drop the record.
void file_host_datagram(std::span<const std::uint8_t> datagram, HostQueues& queues);

asio::awaitable<void> datagram_task(quic::Connection connection, HostQueues queues);
asio::awaitable<void> close_watch_task(quic::Connection connection, SharedStop stop);

}  // namespace lumivar::core::client
