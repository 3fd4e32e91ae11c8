#pragma once
// A one-way channel of empty "quit" messages into a thread that sleeps in
// an event loop: each send also signals an event descriptor, which the loop
// watches, so the message wakes it at once. A send fails once the receiving
// end is gone.

#include <cstddef>
#include <memory>
#include <utility>

#include "client/app_error.h"
#include "core/support/queue.h"

namespace lumivar::client::audio {

struct QuitMessage {};

class QuitSender {
 public:
  QuitSender() = default;
  // False when the receiver is gone.
  bool send();

 private:
  friend AppResult<std::pair<QuitSender, class QuitReceiver>> make_quit_channel();
  explicit QuitSender(core::Sender<QuitMessage> tx) : tx_(std::move(tx)) {}
  core::Sender<QuitMessage> tx_;
};

class QuitReceiver {
 public:
  QuitReceiver() = default;
  QuitReceiver(QuitReceiver&&) noexcept = default;
  QuitReceiver& operator=(QuitReceiver&&) noexcept = default;
  ~QuitReceiver();

  // The descriptor that becomes readable when a message may be waiting.
  int fd() const;
  // Clears the descriptor and takes every waiting message; returns how many.
  std::size_t take_all();

 private:
  friend AppResult<std::pair<QuitSender, QuitReceiver>> make_quit_channel();
  struct EventFd;
  QuitReceiver(core::Receiver<QuitMessage> rx, std::shared_ptr<EventFd> event);
  core::Receiver<QuitMessage> rx_;
  std::shared_ptr<EventFd> event_;
};

// Fails only when the system refuses an event descriptor.
AppResult<std::pair<QuitSender, QuitReceiver>> make_quit_channel();

}  // namespace lumivar::client::audio
