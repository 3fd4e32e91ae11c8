#pragma once
// A multi-threaded io_context for transport tests, and a bounded wait for a
// coroutine's result.

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

namespace lumivar::test {

class Runtime {
 public:
  explicit Runtime(int threads = 2) : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    work_.reset();
    for (auto& t : threads_) t.join();
  }
  asio::any_io_executor ex() { return io_.get_executor(); }

  // Runs `a` on the runtime; a result later than `limit` is a failure that
  // ends the test program (a hang would otherwise only end at the ctest
  // time-out).
  template <typename T>
  T run(asio::awaitable<T> a, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto fut = asio::co_spawn(io_, std::move(a), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not finish in time";
      std::_Exit(1);
    }
    return fut.get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace lumivar::test
