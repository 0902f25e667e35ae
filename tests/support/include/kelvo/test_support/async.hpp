// Runs a test's asynchronous steps on one event loop of their own, on a
// thread of its own.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <stdexcept>
#include <thread>

#include "kelvo/test_support/loopback.hpp"

namespace kelvo::test_support {

// Runs `step` on `loop` and gives its result, for a test thread that touches
// what the tasks of a running loop share.
template <class F>
auto on_loop(const asio::any_io_executor& loop, F step) {
  return asio::post(loop, asio::use_future(std::move(step))).get();
}

template <class T>
class LoopHeld;

class AsyncRunner {
 public:
  AsyncRunner() : thread_([this] { loop_.run(); }) {}
  ~AsyncRunner() { stop(); }
  // Ends the loop; what its tasks still hold is then the test thread's alone.
  void stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    loop_.stop();
    thread_.join();
  }
  // Waits for `work` (at most WAIT_LIMIT) and returns its result or rethrows.
  // Like the tasks of each half of a wg run, `work` runs on one loop with all it shares.
  template <class T>
  T run(asio::awaitable<T> work) {
    auto result = asio::co_spawn(loop_, std::move(work), asio::use_future);
    if (result.wait_for(WAIT_LIMIT) != std::future_status::ready)
      throw std::runtime_error("asynchronous test step did not finish");
    return result.get();
  }
  asio::any_io_executor loop() { return loop_.get_executor(); }
  // `value` belongs to the loop (a channel end its tasks use, say): the test
  // thread may use it in the loop's steps, and it is let go on the loop.
  template <class T>
  LoopHeld<T> hold(T value) {
    return LoopHeld<T>(*this, std::move(value));
  }

 private:
  asio::io_context loop_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(loop_);
  std::thread thread_;
};

template <class T>
class LoopHeld {
 public:
  LoopHeld(AsyncRunner& runner, T value) : runner_(&runner), value_(std::move(value)) {}
  LoopHeld(LoopHeld&& other) noexcept : runner_(std::exchange(other.runner_, nullptr)), value_(std::move(other.value_)) {}
  LoopHeld& operator=(LoopHeld&&) = delete;
  ~LoopHeld() {
    if (runner_ != nullptr) on_loop(runner_->loop(), [this] { T gone = std::move(value_); });
  }
  T& operator*() { return value_; }
  T* operator->() { return &value_; }

 private:
  AsyncRunner* runner_;
  T value_;
};

}  // namespace kelvo::test_support
