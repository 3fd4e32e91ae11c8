#pragma once
// The asynchronous runtime of one session: an Asio io_context run by exactly
// two worker threads for the session's tasks and its QUIC transport, and a
// separate pool thread for blocking work (the frame pump). Shutdown cancels
// every task that is still pending and joins every thread it started.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "core/support/core_error.h"

namespace lumivar::core::client {

class SessionRuntime {
 public:
  static constexpr std::size_t kWorkerThreads = 2;

  // Starts the worker and blocking threads; Io when a thread cannot start.
  static Result<std::unique_ptr<SessionRuntime>> build();

  SessionRuntime(const SessionRuntime&) = delete;
  SessionRuntime& operator=(const SessionRuntime&) = delete;
  ~SessionRuntime();

  asio::io_context& io() { return *io_; }
  asio::io_context::executor_type executor() { return io_->get_executor(); }
  // Where blocking work runs; awaiting it from a task does not hold a worker.
  asio::io_context::executor_type blocking_executor() { return blocking_->get_executor(); }

  // Starts a long-lived task on its own strand. An exception escaping it
  // ends only that task (logged); shutdown cancels it if still pending.
  void spawn(asio::awaitable<void> task, std::string_view name);

  // Runs `task` on the workers and blocks the calling thread until it ends.
  // Returns false when the task ended by an exception (logged).
  bool block_on(asio::awaitable<void> task);

  // Tasks spawned and not yet finished.
  std::size_t pending_tasks() const;

  // Cancels pending tasks (they see operation_aborted and are dropped if
  // they do not end), stops the threads and joins them. Idempotent.
  void shutdown();

 private:
  SessionRuntime();
  Result<void> start_threads();

  struct Task {
    asio::strand<asio::io_context::executor_type> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };

  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<asio::io_context> blocking_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> io_work_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> blocking_work_;
  std::vector<std::thread> threads_;

  mutable std::mutex tasks_mutex_;
  std::condition_variable tasks_done_;
  std::unordered_map<std::uint64_t, Task> tasks_;
  std::uint64_t next_task_ = 0;
  bool shut_down_ = false;
};

}  // namespace lumivar::core::client
