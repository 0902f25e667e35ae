// The program's asynchronous runtime: worker threads for spawned tasks, and
// a block-on that runs the main body on the calling thread.
//
// Each worker is one thread with its own event loop, and a task stays on the
// worker it was spawned on. A task spawned from a worker goes to that same
// worker, so the tasks of one job hand values to each other without waking
// another thread (on machines where a thread's wake-up costs far more than
// the work it is woken for, that is most of a packet's cost). Tasks spawned
// from other threads go to the workers in turn, or all to one while a `Pin`
// of that thread lives.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace kelvo {

namespace asio = boost::asio;

class Runtime {
 public:
  // One worker per logical processor unless told otherwise.
  explicit Runtime(unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Where a task spawned from this thread runs: on a worker, that worker;
  // elsewhere the pinned worker, or the next one in turn.
  asio::any_io_executor workers();

  // While it lives, tasks spawned from the thread that made it (not a worker)
  // all go to one worker, the next in turn. Pins nest.
  class Pin {
   public:
    explicit Pin(Runtime& runtime);
    ~Pin();
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;

   private:
    const void* previous_runtime_;
    std::size_t previous_worker_;
  };

  // Runs `body` on the calling thread until it completes; rethrows what it threw.
  template <class T>
  T block_on(asio::awaitable<T> body) {
    asio::io_context main;
    std::exception_ptr error;
    std::optional<T> result;
    asio::co_spawn(main, std::move(body), [&](std::exception_ptr e, T value) {
      error = e;
      if (!e) result.emplace(std::move(value));
    });
    main.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }

  // Drops the tasks still queued and joins the workers.
  void shutdown();

  // The runtime of this process (set while one exists).
  static Runtime& current();

 private:
  struct Worker;
  std::size_t next_worker();

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> turn_{0};
  bool stopped_ = false;
};

}  // namespace kelvo
