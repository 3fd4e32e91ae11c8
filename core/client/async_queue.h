#pragma once
// Awaiting the receiving end of a support queue from a session task.
//
// The queue's notify hook rings a one-slot doorbell (an Asio concurrent
// channel) that the task awaits whenever the queue is empty. The doorbell
// holds at most one ring, so an item that lands between the task's look and
// its wait is never missed. The hook only touches the channel under the
// doorbell's lock and only while the task's end exists, so producers on
// other threads can push while the task is being cancelled or dropped.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/support/queue.h"

namespace lumivar::core::client {

template <typename T>
class AsyncReceiver {
 public:
  AsyncReceiver(asio::any_io_executor executor, Receiver<T> rx)
      : bell_(std::make_shared<Doorbell>(std::move(executor))), rx_(std::move(rx)) {
    rx_.set_notify([bell = bell_] { bell->ring(); });
  }
  AsyncReceiver(const AsyncReceiver&) = delete;
  AsyncReceiver& operator=(const AsyncReceiver&) = delete;
  AsyncReceiver(AsyncReceiver&&) = default;
  AsyncReceiver& operator=(AsyncReceiver&&) = delete;
  ~AsyncReceiver() {
    rx_.close();  // pushes fail from now on
    if (bell_) bell_->disarm();
  }

  // One look without waiting: the item, Timeout when empty, Disconnected
  // once empty with every sender gone.
  std::expected<T, RecvError> try_recv() { return rx_.try_recv(); }
  bool has_item() const { return rx_.size() > 0; }

  // Waits until something may have changed (an item arrived or the last
  // sender went); may wake spuriously. False when cancelled.
  asio::awaitable<bool> wait() {
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) co_return false;
    auto [ec] = co_await bell_->channel->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  // The next item; nullopt when the queue is closed (every sender gone) or
  // the wait was cancelled.
  asio::awaitable<std::optional<T>> next() {
    // A producer that never lets the queue run empty must neither hold this
    // worker for ever nor hide a cancellation: look at the cancellation
    // state on every call and give the worker up now and then.
    auto cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    if (++run_ % kYieldEvery == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    for (;;) {
      auto item = rx_.try_recv();
      if (item) co_return std::move(*item);
      if (item.error() == RecvError::Disconnected) co_return std::nullopt;
      // A cancellation that arrived while this task was between waits is
      // only recorded in the state; a new wait would not see it.
      if (cancel.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
      auto [ec] = co_await bell_->channel->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::nullopt;
    }
  }

 private:
  using Channel = asio::experimental::concurrent_channel<void(std::error_code)>;
  struct Doorbell {
    explicit Doorbell(asio::any_io_executor executor) : channel(std::make_unique<Channel>(std::move(executor), 1)) {}
    void ring() {
      std::lock_guard lock(mutex);
      if (channel) channel->try_send(std::error_code{});
    }
    void disarm() {
      std::lock_guard lock(mutex);
      channel.reset();
    }
    std::mutex mutex;
    std::unique_ptr<Channel> channel;
  };

  static constexpr unsigned kYieldEvery = 64;
  std::shared_ptr<Doorbell> bell_;
  Receiver<T> rx_;
  unsigned run_ = 0;
};

}  // namespace lumivar::core::client
