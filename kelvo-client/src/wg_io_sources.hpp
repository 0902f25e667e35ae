// The five sources of the wg I/O loop and the wait for any of them.
//
// Each channel is read ahead by at most one value: a round takes what is
// already there; when it finds nothing ready, every open channel gets one
// read under way, which holds what it takes for a later round and wakes the
// loop. No wait is abandoned, and a busy loop spawns nothing per round. A
// steady tick wakes the loop for the timers.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>

#include "kelvo/client/wg_mode.hpp"

namespace kelvo::client::detail {

using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// One channel of the loop, read ahead by at most one value.
template <class T>
struct Feed {
  explicit Feed(Receiver<T> r) : rx(std::move(r)) {}

  Receiver<T> rx;
  std::mutex mutex;
  std::optional<T> value;  // taken by a read, not served yet
  bool reading = false;    // a read is under way and has `rx` to itself
  bool closed = false;     // closed and empty, for good
};

// The next value without waiting: the one read ahead, or one waiting.
template <class T>
std::optional<T> take(Feed<T>& feed) {
  std::lock_guard lock(feed.mutex);
  if (feed.value) return std::exchange(feed.value, std::nullopt);
  if (feed.reading || feed.closed) return std::nullopt;
  std::optional<T> out;
  if (feed.rx.try_receive(out) == Receiver<T>::Poll::Closed) feed.closed = true;
  return out;
}

template <class T>
asio::awaitable<void> read_one(std::shared_ptr<Feed<T>> feed, std::shared_ptr<Wake> wake) {
  std::optional<T> value;
  bool ended = false;
  try {
    value = co_await feed->rx.receive();
  } catch (...) {
    ended = true;  // only when the runtime goes
  }
  {
    std::lock_guard lock(feed->mutex);
    if (value) {
      feed->value = std::move(value);
    } else {
      feed->closed = true;
    }
    feed->reading = false;
  }
  if (!ended) (void)wake->try_send(boost::system::error_code{});
}

// Puts one read under way, unless one is, a value waits or the channel is closed.
template <class T>
void read_ahead(const std::shared_ptr<Feed<T>>& feed, const std::shared_ptr<Wake>& wake,
                const asio::any_io_executor& ex) {
  {
    std::lock_guard lock(feed->mutex);
    if (feed->value || feed->reading || feed->closed) return;
    feed->reading = true;
  }
  asio::co_spawn(ex, read_one(feed, wake), asio::detached);
}

// Wakes the loop on every reorder tick, for both timers.
inline asio::awaitable<void> tick_wakes(std::shared_ptr<Wake> wake) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    next += REORDER_TICK;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    (void)wake->try_send(boost::system::error_code{});
  }
}

}  // namespace kelvo::client::detail
