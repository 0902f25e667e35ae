// The program's asynchronous runtime: worker threads for spawned tasks, and
// a block-on that runs the main body on the calling thread.
//
// Each worker is one thread with its own event loop, and a task stays on the
// worker it was spawned on. A task spawned from a worker goes to that same
// worker, so the tasks of one job hand values to each other without waking
// another thread (on machines where a thread's wake-up costs far more than
// the work it is woken for, that is most of a packet's cost). Tasks spawned
// from other threads go to the workers in turn.
//
// So the tasks of one job share a loop, and what they share needs no
// atomics or locks (channel.hpp, async_lock.hpp). Work crosses between a
// loop and another thread only through `hand_off`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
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
  // elsewhere the next one in turn.
  asio::any_io_executor workers();
  // A worker other than this thread's (the same one when there is only
  // one), for a job that needs a second core.
  asio::any_io_executor worker_apart();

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

  // Where calls that block a thread run (HTTPS transfers), on threads apart
  // from the workers; made at first use.
  asio::any_io_executor blocking();

  // Drops the tasks still queued and joins the workers, then lets each
  // blocking thread finish the call it is in.
  void shutdown();

  // The runtime of this process (set while one exists).
  static Runtime& current();

 private:
  struct Worker;
  struct Blocking;
  std::size_t next_worker();

  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<std::size_t> turn_{0};
  std::mutex blocking_made_;
  std::unique_ptr<Blocking> blocking_;
  bool stopped_ = false;
};

namespace detail {
template <class T>
struct HandOffSignature {
  using type = void(std::exception_ptr, T);
};
template <>
struct HandOffSignature<void> {
  using type = void(std::exception_ptr);
};
}  // namespace detail

// Runs `work` on `target` (another loop, or a pool of blocking threads) and
// resumes the caller on its own loop with the result, or the exception, of
// `work`. Cancelling the caller cancels `work`, on `target`. `work` must
// touch nothing of the caller's loop: whatever it needs, it owns.
//
// The caller's loop is kept running (its work counted) until the result is
// back, and the last thing `target` does with it is to queue the result
// there: the caller may go on, and its loop end, at once.
template <class T>
asio::awaitable<T> hand_off(asio::any_io_executor target, asio::awaitable<T> work) {
  asio::any_io_executor home = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), typename detail::HandOffSignature<T>::type>(
      [](auto handler, asio::any_io_executor target, const asio::any_io_executor& home, asio::awaitable<T> work) {
        // Keeps the caller's loop from running out of work meanwhile.
        auto counted = std::make_unique<asio::any_io_executor>(
            asio::prefer(home, asio::execution::outstanding_work.tracked));
        auto cancel = std::make_shared<asio::cancellation_signal>();
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected())
          slot.assign([cancel, target](asio::cancellation_type type) {
            asio::post(target, [cancel, type] { cancel->emit(type); });
          });
        // Queued without a count of its own: the count goes with the result
        // and ends on the caller's loop, after the caller has resumed. The
        // caller goes on only once `target` has let go of its loop (queuing
        // wakes the loop, and the waking step ends after the wake).
        auto done = [handler = std::move(handler), counted = std::move(counted), cancel,
                     to = asio::prefer(home, asio::execution::outstanding_work.untracked)](
                        std::exception_ptr error, auto... result) mutable {
          auto queued = std::make_shared<std::atomic<bool>>(false);
          auto resume = [handler = std::move(handler), counted = std::move(counted), error, queued,
                         result = std::make_tuple(std::move(result)...)]() mutable {
            while (!queued->load(std::memory_order_acquire)) std::this_thread::yield();
            std::apply([&](auto&... r) { std::move(handler)(error, std::move(r)...); }, result);
          };
          asio::post(to, std::move(resume));
          queued->store(true, std::memory_order_release);
        };
        asio::co_spawn(target, std::move(work), asio::bind_cancellation_slot(cancel->slot(), std::move(done)));
      },
      asio::use_awaitable, std::move(target), home, std::move(work));
}

}  // namespace kelvo
