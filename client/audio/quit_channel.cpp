/*
 * Couples a message queue with an eventfd so that a sleeping event loop notices a send. The
 * queue's notify hook writes to the descriptor, and the woken loop calls take_all() to reset it
 * and collect the messages.
 */
#include "client/audio/quit_channel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace lumivar::client::audio {

// Shared by the receiver and the notify hook; the last owner closes the descriptor.
struct QuitReceiver::EventFd {
  int fd = -1;
  ~EventFd() {
    if (fd >= 0) ::close(fd);
  }
  void signal() const {
    const std::uint64_t one = 1;
    // A full counter still reads as readable; nothing to retry.
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  void clear() const {
    std::uint64_t count = 0;
    while (::read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
  }
};

bool QuitSender::send() { return tx_.try_send(QuitMessage{}) == core::SendResult::Sent; }

QuitReceiver::QuitReceiver(core::Receiver<QuitMessage> rx, std::shared_ptr<EventFd> event)
    : rx_(std::move(rx)), event_(std::move(event)) {
  // The hook keeps the descriptor alive for a sender still inside it.
  rx_.set_notify([event = event_] { event->signal(); });
}

QuitReceiver::~QuitReceiver() { rx_.close(); }

int QuitReceiver::fd() const { return event_ ? event_->fd : -1; }

// The descriptor is cleared before the queue is emptied. A send landing in between signals again
// and costs at most an empty wake-up; in the reverse order its signal could be erased while its
// message stayed queued.
std::size_t QuitReceiver::take_all() {
  if (event_) event_->clear();
  std::size_t taken = 0;
  while (rx_.try_recv()) ++taken;
  return taken;
}

AppResult<std::pair<QuitSender, QuitReceiver>> make_quit_channel() {
  auto event = std::make_shared<QuitReceiver::EventFd>();
  // Non-blocking, so clear() returns at once when nothing was signalled.
  event->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event->fd < 0) return std::unexpected(AppError("quit channel", AppError::os(errno)));
  auto [tx, rx] = core::make_unbounded_queue<QuitMessage>();
  return std::pair{QuitSender(std::move(tx)), QuitReceiver(std::move(rx), std::move(event))};
}

}  // namespace lumivar::client::audio
