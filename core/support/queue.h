#pragma once
// Thread-safe queues shared by the whole program: one receiver, any number of
// senders (copies of the Sender), bounded or unbounded.
//
// - A bounded queue's `try_send` never blocks: it drops the item when the
//   queue is full or the receiver is gone. `force_send` makes room by
//   displacing the oldest item (the picture queue toward the window).
// - `recv_for` waits up to a time-out: zero means one non-blocking look, a
//   time-out too large for the clock means no limit.
// - The queue reads as disconnected only once it is empty and every sender
//   is gone, so nothing accepted is lost.
// - A notify hook lets an event loop (GLib main context, Asio task) learn that
//   an item arrived without polling.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace lumivar::core {

enum class RecvError { Timeout, Disconnected };
enum class SendResult { Sent, Full, Disconnected };

namespace detail {
template <typename T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  const std::size_t capacity;  // 0 = unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
  std::function<void()> notify;  // called after each accepted item, outside the lock
};
}  // namespace detail

template <typename T>
class Receiver;

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) { add_ref(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      add_ref();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues the item unless the queue is full or the receiver is gone.
  SendResult try_send(T item) {
    if (!state_) return SendResult::Disconnected;
    std::function<void()> notify;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return SendResult::Disconnected;
      if (state_->capacity != 0 && state_->items.size() >= state_->capacity) return SendResult::Full;
      state_->items.push_back(std::move(item));
      notify = state_->notify;
    }
    state_->ready.notify_one();
    if (notify) notify();
    return SendResult::Sent;
  }

  // Queues the item, displacing the oldest one when the queue is full.
  // Returns the displaced item, if any; nothing is queued when the receiver is gone.
  std::optional<T> force_send(T item) {
    if (!state_) return std::nullopt;
    std::optional<T> displaced;
    std::function<void()> notify;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return std::nullopt;
      if (state_->capacity != 0 && state_->items.size() >= state_->capacity) {
        displaced.emplace(std::move(state_->items.front()));
        state_->items.pop_front();
      }
      state_->items.push_back(std::move(item));
      notify = state_->notify;
    }
    state_->ready.notify_one();
    if (notify) notify();
    return displaced;
  }

  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_alive;
  }

 private:
  friend class Receiver<T>;
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t);
  explicit Sender(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}

  void add_ref() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    std::function<void()> notify;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
      if (last) notify = state_->notify;
    }
    if (last) {
      state_->ready.notify_all();
      if (notify) notify();
    }
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Waits up to `timeout` for an item (see the header comment).
  template <typename Rep, typename Period>
  std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
    using Clock = std::chrono::steady_clock;
    if (!state_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lock(state_->mutex);
    const auto ready = [&] { return !state_->items.empty() || state_->senders == 0; };
    if (timeout > decltype(timeout)::zero()) {
      const auto now = Clock::now();
      const auto room = Clock::time_point::max() - now;
      if (std::chrono::duration<long double>(timeout) >= std::chrono::duration<long double>(room)) {
        state_->ready.wait(lock, ready);
      } else {
        state_->ready.wait_until(lock, now + std::chrono::duration_cast<Clock::duration>(timeout), ready);
      }
    }
    return take(lock);
  }

  // Waits without limit.
  std::expected<T, RecvError> recv() { return recv_for(std::chrono::nanoseconds::max()); }

  // One non-blocking look.
  std::expected<T, RecvError> try_recv() { return recv_for(std::chrono::nanoseconds::zero()); }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  // Installs the hook called after every accepted item and when the last sender goes.
  void set_notify(std::function<void()> hook) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->notify = std::move(hook);
  }

  // Stops accepting items; queued ones are dropped with the receiver.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->notify = nullptr;
      dropped.swap(state_->items);
    }
    state_.reset();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> make_queue(std::size_t);
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> s) : state_(std::move(s)) {}

  std::expected<T, RecvError> take(std::unique_lock<std::mutex>&) {
    if (!state_->items.empty()) {
      T item = std::move(state_->items.front());
      state_->items.pop_front();
      return item;
    }
    if (state_->senders == 0) return std::unexpected(RecvError::Disconnected);
    return std::unexpected(RecvError::Timeout);
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

// A queue of at most `capacity` items; 0 makes it unbounded.
template <typename T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_bounded_queue(std::size_t capacity) {
  return make_queue<T>(capacity == 0 ? 1 : capacity);
}

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_queue() {
  return make_queue<T>(0);
}

}  // namespace lumivar::core
