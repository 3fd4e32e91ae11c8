#pragma once
// Awaiting the receiving end of a support queue (core/support/queue.h) from
// a main-loop task, without polling.
//
//   auto [tx, rx] = core::make_unbounded_queue<Item>();
//   std::thread producer([tx = std::move(tx)]() mutable { tx.try_send(...); });
//   gtk::spawn([](gtk::MainLoopReceiver<Item> items) -> gtk::Task {
//     while (std::optional<Item> item = co_await items.next()) { ... }
//     // every sender is gone and the queue is empty
//   }(gtk::MainLoopReceiver<Item>(std::move(rx))));
//
// How it wakes: the queue's notify hook writes to an eventfd (any thread,
// never blocks); a GSource on the awaiting task's main context polls that
// fd and resumes the task when an item can be taken or the last sender is
// gone. An item that lands between the task's look and its wait leaves the
// fd readable, so it is never missed. The hook owns the eventfd through a
// shared reference, so producers may push while the receiver is being
// destroyed on the main thread.
//
// The eventfd is polled only while the task waits on it, so a busy producer
// cannot keep the loop dispatching at default priority for a task that is
// doing something else. A producer that never lets the queue run empty
// would otherwise keep the task running for ever: after 64 items taken
// without waiting, next() lets the main loop run everything down to
// default-idle priority (input, layout, drawing) before it hands out the
// next one.
//
// Destroying the receiver (for instance when its task is cancelled) closes
// the queue: later sends report Disconnected and queued items are dropped.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <glib.h>

#include "client/gtk/task.h"
#include "core/support/queue.h"

namespace lumivar::client::gtk {

namespace detail {

// The non-template machinery: the eventfd, its GSource, and the one task
// that waits on it.
class Wakeup {
 public:
  Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup();

  // The hook for Receiver::set_notify.
  std::function<void()> notify_hook() const;

  // A waiter: `try_take(waiter)` fills the waiter's result and says whether
  // the task may be resumed (an item, or the queue has ended).
  using TryTake = bool (*)(void* waiter);
  // Waits for the doorbell (`yield` false) or for the next idle turn of the
  // loop (`yield` true) and then resumes the task when try_take agrees.
  void wait(std::shared_ptr<TaskState> task, void* waiter, TryTake try_take, bool yield);
  // Forgets a waiter whose task is being destroyed.
  void cancel_wait(void* waiter);

 private:
  struct Bell;
  struct Source;
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer);
  static gboolean idle(gpointer self);
  void offer();  // the bell rang or the idle turn came: resume if try_take agrees
  void listen(bool on);  // polls the eventfd only while a task waits on it

  std::shared_ptr<Bell> bell_;
  GSource* source_ = nullptr;  // attached at the first wait, to the waiting task's context
  gpointer fd_tag_ = nullptr;
  GSource* idle_ = nullptr;
  bool yielding_ = false;  // the doorbell waits for the idle turn
  std::shared_ptr<TaskState> task_;
  void* waiter_ = nullptr;
  TryTake try_take_ = nullptr;
  static GSourceFuncs funcs_;
};

}  // namespace detail

template <typename T>
class MainLoopReceiver {
 public:
  explicit MainLoopReceiver(core::Receiver<T> rx) : wakeup_(std::make_unique<detail::Wakeup>()), rx_(std::move(rx)) {
    rx_.set_notify(wakeup_->notify_hook());
  }
  MainLoopReceiver(MainLoopReceiver&&) noexcept = default;
  MainLoopReceiver& operator=(MainLoopReceiver&&) = delete;
  ~MainLoopReceiver() { rx_.close(); }

  // One look without waiting (see core::Receiver::try_recv).
  std::expected<T, core::RecvError> try_recv() { return rx_.try_recv(); }

  class Next;
  // Awaitable: the next item, or nullopt once the queue is empty and every
  // sender has gone. One task awaits a receiver at a time.
  Next next() { return Next(*this); }

  class Next {
   public:
    explicit Next(MainLoopReceiver& owner) : owner_(owner) {}
    Next(const Next&) = delete;
    Next& operator=(const Next&) = delete;
    ~Next() {
      if (waiting_) owner_.wakeup_->cancel_wait(this);
    }

    bool await_ready() {
      if (++owner_.run_ >= kYieldEvery) {
        owner_.run_ = 0;
        yield_ = true;
        return false;
      }
      return take();
    }
    void await_suspend(Task::Handle h) {
      waiting_ = true;
      if (!yield_) owner_.run_ = 0;
      owner_.wakeup_->wait(h.promise().state, this, &Next::try_take, yield_);
    }
    std::optional<T> await_resume() {
      waiting_ = false;
      return std::move(result_);
    }

   private:
    static bool try_take(void* self) {
      auto* next = static_cast<Next*>(self);
      if (!next->take()) return false;
      next->waiting_ = false;
      return true;
    }
    // True when the wait is over: an item was taken, or the queue has ended.
    bool take() {
      auto item = owner_.rx_.try_recv();
      if (item) {
        result_.emplace(std::move(*item));
        return true;
      }
      return item.error() == core::RecvError::Disconnected;
    }

    MainLoopReceiver& owner_;
    std::optional<T> result_;
    bool yield_ = false;
    bool waiting_ = false;
  };

 private:
  static constexpr unsigned kYieldEvery = 64;
  std::unique_ptr<detail::Wakeup> wakeup_;
  core::Receiver<T> rx_;
  unsigned run_ = 0;  // items handed out since the task last waited
};

}  // namespace lumivar::client::gtk
