#pragma once
// Tasks on the GLib main loop: C++ coroutines that run on the main context
// of the thread that spawned them (the GTK main thread for the window), and
// wait without blocking it.
//
//   gtk::Task show_rows(gtk::MainLoopReceiver<Item> rx, gtk::WeakPtr<GtkListBox> list) {
//     while (auto item = co_await rx.next()) { ... }
//   }
//   gtk::TaskHandle h = gtk::spawn(show_rows(std::move(rx), gtk::WeakPtr(list)));
//   ...
//   h.cancel();   // optional: ends the task where it waits
//
// A task starts at the context's next iteration, never inside spawn(). It
// runs until it returns; nothing waits for it (a dropped TaskHandle does not
// stop it). TaskHandle::cancel() destroys the coroutine where it waits, so
// its locals are destroyed in reverse order as at a return; a task that
// cancels itself while running is destroyed as soon as it next waits.
//
// Only the awaitables of this folder may be awaited inside a Task
// (MainLoopReceiver::next, sleep_for, yield_now): they resume the task from
// sources of its main context, which is what keeps cancel() safe.
// An exception that escapes a task is a broken invariant: logged, then abort.

#include <chrono>
#include <coroutine>
#include <memory>
#include <utility>

#include <glib.h>

namespace lumivar::client::gtk {

namespace detail {

// What a task, its handles and its awaitables share.
struct TaskState {
  std::coroutine_handle<> frame;  // null once the coroutine has finished or been destroyed
  GMainContext* context = nullptr;  // where the task was spawned (one reference held)
  GSource* start = nullptr;         // the first resumption, until it ran
  bool running = false;
  bool cancel_requested = false;

  ~TaskState();
};

// Resumes the task unless it has ended; carries out a cancel() that came
// while it ran.
void resume_task(const std::shared_ptr<TaskState>& state);

}  // namespace detail

class Task;
class TaskHandle;
TaskHandle spawn(Task task);

class Task {
 public:
  struct promise_type {
    std::shared_ptr<detail::TaskState> state = std::make_shared<detail::TaskState>();

    Task get_return_object() { return Task(std::coroutine_handle<promise_type>::from_promise(*this)); }
    std::suspend_always initial_suspend() noexcept { return {}; }
    // The frame frees itself at the end; the state tells the handles.
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    [[noreturn]] void unhandled_exception();
    ~promise_type() { state->frame = nullptr; }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Task& operator=(Task&&) = delete;
  Task(const Task&) = delete;
  ~Task();  // a task that was never spawned is destroyed unrun

 private:
  explicit Task(Handle h) : handle_(h) {}
  friend TaskHandle spawn(Task task);
  Handle handle_;
};

class TaskHandle {
 public:
  TaskHandle() = default;

  // Ends the task where it waits; nothing once it has finished. Safe to call
  // from inside the task itself and more than once.
  void cancel();
  // True once the task returned or was cancelled.
  bool finished() const;

 private:
  friend TaskHandle spawn(Task task);
  explicit TaskHandle(std::shared_ptr<detail::TaskState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState> state_;
};

// Schedules the task on the thread-default main context.
TaskHandle spawn(Task task);

// Resumes the task after `delay`, from a timer source of its context.
class SleepFor {
 public:
  explicit SleepFor(std::chrono::milliseconds delay) : delay_(delay) {}
  SleepFor(const SleepFor&) = delete;
  SleepFor& operator=(const SleepFor&) = delete;
  ~SleepFor();
  bool await_ready() const noexcept { return false; }
  void await_suspend(Task::Handle h);
  void await_resume() noexcept {}

 private:
  std::chrono::milliseconds delay_;
  GSource* source_ = nullptr;
};

inline SleepFor sleep_for(std::chrono::milliseconds delay) { return SleepFor(delay); }

// Lets the context run everything else that is ready, down to default-idle
// priority (input, layout, drawing), then resumes the task.
class YieldNow {
 public:
  YieldNow() = default;
  YieldNow(const YieldNow&) = delete;
  YieldNow& operator=(const YieldNow&) = delete;
  ~YieldNow();
  bool await_ready() const noexcept { return false; }
  void await_suspend(Task::Handle h);
  void await_resume() noexcept {}

 private:
  GSource* source_ = nullptr;
};

inline YieldNow yield_now() { return YieldNow(); }

namespace detail {
// A one-shot source that resumes the task; owned by the awaitable that made it.
GSource* resume_later(const std::shared_ptr<TaskState>& state, GSource* source);
void drop_source(GSource*& source);
}  // namespace detail

}  // namespace lumivar::client::gtk
