#include "core/client/session_runtime.h"

#include <chrono>
#include <future>
#include <string>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "core/support/log.h"
#include "core/support/thread_name.h"

namespace lumivar::core::client {
namespace {

constexpr std::string_view kLog = "lumivar_core::client";
// How long shutdown lets cancelled tasks unwind by themselves before the
// remaining ones are dropped with the io_context.
constexpr std::chrono::milliseconds kCancelGrace{500};
constexpr std::chrono::milliseconds kCancelResend{10};

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Cancellation at shutdown reaches a task as operation_aborted results, which
// the tasks handle; without this Asio would also throw at their next wait.
asio::awaitable<void> without_cancel_throws(asio::awaitable<void> task) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await std::move(task);
}

bool is_cancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

SessionRuntime::SessionRuntime()
    : io_(std::make_unique<asio::io_context>(static_cast<int>(kWorkerThreads))),
      blocking_(std::make_unique<asio::io_context>(1)) {
  io_work_.emplace(io_->get_executor());
  blocking_work_.emplace(blocking_->get_executor());
}

Result<std::unique_ptr<SessionRuntime>> SessionRuntime::build() {
  std::unique_ptr<SessionRuntime> runtime(new SessionRuntime());
  if (auto started = runtime->start_threads(); !started) return fail(started.error());
  return runtime;
}

Result<void> SessionRuntime::start_threads() {
  try {
    for (std::size_t i = 0; i < kWorkerThreads; ++i) {
      threads_.emplace_back([this] {
        name_this_thread("lumivar-worker");
        io_->run();
      });
    }
    threads_.emplace_back([this] {
      name_this_thread("lumivar-pool");
      blocking_->run();
    });
  } catch (const std::system_error& e) {
    shutdown();
    return fail(CoreError::io(IoError::os(e.code().value())));
  }
  return {};
}

SessionRuntime::~SessionRuntime() { shutdown(); }

void SessionRuntime::spawn(asio::awaitable<void> task, std::string_view name) {
  std::lock_guard lock(tasks_mutex_);
  if (shut_down_) return;  // the task is dropped unstarted
  const std::uint64_t id = next_task_++;
  Task entry{asio::make_strand(io_->get_executor()), std::make_shared<asio::cancellation_signal>()};
  auto strand = entry.strand;
  auto slot = entry.signal->slot();
  tasks_.emplace(id, std::move(entry));
  asio::co_spawn(strand, without_cancel_throws(std::move(task)),
                 asio::bind_cancellation_slot(slot, [this, id, label = std::string(name)](std::exception_ptr error) {
                   if (error && !is_cancellation(error)) {
                     log::error(kLog, "session task ended by a broken invariant", log::field("task", label),
                                log::field("error", describe(error)));
                   }
                   std::lock_guard done_lock(tasks_mutex_);
                   tasks_.erase(id);
                   tasks_done_.notify_all();
                 }));
}

bool SessionRuntime::block_on(asio::awaitable<void> task) {
  std::promise<std::exception_ptr> finished;
  auto outcome = finished.get_future();
  asio::co_spawn(io_->get_executor(), std::move(task),
                 [&finished](std::exception_ptr error) { finished.set_value(error); });
  if (const auto error = outcome.get()) {
    log::error(kLog, "session task ended by a broken invariant", log::field("error", describe(error)));
    return false;
  }
  return true;
}

std::size_t SessionRuntime::pending_tasks() const {
  std::lock_guard lock(tasks_mutex_);
  return tasks_.size();
}

void SessionRuntime::shutdown() {
  {
    std::unique_lock lock(tasks_mutex_);
    if (shut_down_) return;
    shut_down_ = true;
    if (!threads_.empty()) {
      // A signal reaches only the wait a task is in when it fires; a task
      // caught between two waits would miss it, so it is sent again until
      // every task has ended or the grace is over.
      const auto give_up = std::chrono::steady_clock::now() + kCancelGrace;
      while (!tasks_.empty() && std::chrono::steady_clock::now() < give_up) {
        for (auto& [id, task] : tasks_) {
          asio::post(task.strand, [signal = task.signal] { signal->emit(asio::cancellation_type::terminal); });
        }
        tasks_done_.wait_for(lock, kCancelResend, [this] { return tasks_.empty(); });
      }
    }
  }
  io_work_.reset();
  blocking_work_.reset();
  io_->stop();
  blocking_->stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
  {
    // The strands must go before the context that serves them.
    std::lock_guard lock(tasks_mutex_);
    tasks_.clear();
  }
  // Destroying the contexts destroys the frames of tasks that did not end,
  // with everything they own (their queue ends among them).
  io_.reset();
  blocking_.reset();
}

}  // namespace lumivar::core::client
