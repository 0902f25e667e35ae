// Pieces shared by the transports' implementations.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>
#include <utility>

namespace kelvo::transport::detail {

namespace asio = boost::asio;
using boost::system::error_code;
using Strand = asio::strand<asio::any_io_executor>;

// Runs `work` on `strand` and waits for it. Everything that touches one
// connection's streams goes through its strand; a caller's cancellation
// reaches the work. A caller already on the strand runs it in place.
template <class T>
asio::awaitable<T> on_strand(const Strand& strand, asio::awaitable<T> work) {
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  if (const Strand* own = ex.template target<Strand>(); own != nullptr && *own == strand)
    co_return co_await std::move(work);
  co_return co_await asio::co_spawn(strand, std::move(work), asio::use_awaitable);
}

// A connection's strand: the caller's own when it runs on one, so that a task
// that connects and then uses its transport never changes threads.
inline Strand strand_for(const asio::any_io_executor& ex) {
  if (const Strand* own = ex.target<Strand>()) return *own;
  return asio::make_strand(ex);
}

// The text of a failed socket or library step; operating-system errors in
// the project's "<text> (os error N)" form.
std::string error_text(const error_code& ec);

// Two operations on one strand taking turns (a lock that can be waited for
// without blocking the strand).
class TurnLock {
 public:
  explicit TurnLock(const asio::any_io_executor& strand) : slot_(strand, 1) {}

  class Held {
   public:
    explicit Held(TurnLock& lock) : lock_(&lock) {}
    Held(Held&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (lock_ != nullptr) lock_->give();
    }

   private:
    TurnLock* lock_;
  };

  // On the lock's strand only.
  asio::awaitable<Held> acquire() {
    if (!slot_.try_send(error_code{})) co_await slot_.async_send(error_code{}, asio::use_awaitable);
    co_return Held(*this);
  }

  // For a composed operation: true when the turn is taken at once; otherwise
  // `handler` is called with an error code once it is taken (or the wait failed).
  template <class Handler>
  bool take_or_wait(Handler&& handler) {
    if (slot_.try_send(error_code{})) return true;
    slot_.async_send(error_code{}, std::forward<Handler>(handler));
    return false;
  }
  void give() { slot_.try_receive([](error_code) {}); }

 private:
  asio::experimental::channel<void(error_code)> slot_;
};

// Stops a connection from any thread: its sockets close on its strand, which
// ends the coroutines that keep its state alive.
template <class State>
void stop_on_strand(const std::shared_ptr<State>& state) {
  asio::dispatch(state->strand, [s = state] { s->stop(); });
}

}  // namespace kelvo::transport::detail
