// The program's asynchronous runtime: a pool of worker threads for spawned
// tasks, and a block-on that runs the main body on the calling thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <exception>
#include <optional>
#include <thread>

namespace kelvo {

namespace asio = boost::asio;

class Runtime {
 public:
  // One worker per logical processor unless told otherwise.
  explicit Runtime(unsigned workers = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Where spawned tasks run.
  asio::any_io_executor workers() { return pool_.get_executor(); }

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
  asio::thread_pool pool_;
};

}  // namespace kelvo
