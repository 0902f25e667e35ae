// Bounded channels and the bell: how the tasks of one event loop hand values
// to each other.
//
// Everything here belongs to one loop: every operation on a channel, a bell
// or a lock runs on the loop that runs its tasks, one handler at a time, so
// nothing is atomic and nothing is locked. Work on another thread reaches a
// loop only through `hand_off` (runtime.hpp), and the packets between the
// two loops of a WireGuard run through its packet links, which hand their
// buffers over and carry them home again.
//
// A sending end may be copied; the receiver sees the channel closed once every
// copy has gone and what was queued has been taken. The receiving end is
// unique; once it has gone, sends complete at once and their values are
// dropped, so no sender waits for a receiver that will never come.
//
// A waiting receive or send may be abandoned (cancelled) without losing a
// value: waits are on wake-ups, never on the values themselves. Values sit in
// a ring that grows up to the channel's capacity and never shrinks, so a
// channel in steady use allocates nothing.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kelvo {

namespace asio = boost::asio;

namespace detail {

// A wake-up with no value: a waiting task is woken by `try_send`; a
// `try_send` with nobody waiting does nothing. Closing it wakes every waiter
// with an error.
using Signal = asio::experimental::channel<void(boost::system::error_code)>;

// The values of a channel in order, in slots that are reused.
template <class T>
class Ring {
 public:
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  void push(T value, std::size_t limit) {
    if (count_ == slots_.size()) grow(limit);
    slots_[(head_ + count_) % slots_.size()] = std::move(value);
    ++count_;
  }
  T pop() {
    T value = std::move(slots_[head_]);
    head_ = (head_ + 1) % slots_.size();
    --count_;
    return value;
  }
  void clear() {
    while (count_ > 0) (void)pop();
  }

 private:
  void grow(std::size_t limit) {
    std::vector<T> bigger(std::max<std::size_t>(std::min(limit, std::max<std::size_t>(8, 2 * slots_.size())), 1));
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<T> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace detail

// A wake-up for a task that waits for several sources at once and then
// looks at each without waiting. Rings made while nobody waits are kept as
// one, so a ring between a look and the wait is not slept through; a wake-up
// may find nothing new.
class Bell {
 public:
  explicit Bell(const asio::any_io_executor& ex) : signal_(ex) {}
  void ring() {
    if (!signal_.try_send(boost::system::error_code{})) rung_ = true;
  }
  asio::awaitable<void> wait() {
    if (std::exchange(rung_, false)) co_return;
    co_await signal_.async_receive(asio::use_awaitable);
  }

 private:
  detail::Signal signal_;
  bool rung_ = false;
};

namespace detail {

template <class T>
struct ChannelState {
  ChannelState(const asio::any_io_executor& ex, std::size_t cap) : capacity(cap), doorbell(ex), room(ex) {}

  Ring<T> items;
  std::size_t capacity;
  Signal doorbell;  // wakes the receiver waiting for a value or for the last sender
  Signal room;      // wakes a sender waiting for room; closed when the receiver goes
  std::shared_ptr<Bell> watcher;
  std::size_t senders = 0;
  bool senders_left = false;
  bool receiver_left = false;

  bool full() const { return items.size() >= capacity; }
  void ring() {
    (void)doorbell.try_send(boost::system::error_code{});
    if (watcher) watcher->ring();
  }
  void put(T value) {
    items.push(std::move(value), capacity);
    ring();
  }
  void sender_dropped() {
    if (--senders != 0) return;
    senders_left = true;
    ring();
  }
  void receiver_dropped() {
    receiver_left = true;
    items.clear();
    room.close();
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  // A sender of no channel: every send fails.
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { ++state_->senders; }
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) ++state_->senders;
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (state_) state_->sender_dropped();
  }

  // Waits for room. False when the receiving end has gone (the value is dropped).
  asio::awaitable<bool> send(T value) const {
    auto state = state_;  // the channel outlives this send even if the sender goes
    if (!state) co_return false;
    while (!state->receiver_left && state->full()) {
      boost::system::error_code ec;
      co_await state->room.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (state->receiver_left) co_return false;
    state->put(std::move(value));
    co_return true;
  }
  // False when the channel is full or the receiving end has gone.
  bool try_send(T value) const {
    if (closed() || state_->full()) return false;
    state_->put(std::move(value));
    return true;
  }
  // True once nothing sent can arrive any more: the receiving end has gone.
  bool closed() const { return !state_ || state_->receiver_left; }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The next value; none once every sender has gone and nothing is left.
  // A cancelled receive throws and takes nothing.
  asio::awaitable<std::optional<T>> receive() {
    auto state = state_;
    for (;;) {
      std::optional<T> out;
      auto poll = try_receive(out);
      if (poll == Poll::Value) co_return out;
      if (poll == Poll::Closed) co_return std::nullopt;
      co_await state->doorbell.async_receive(asio::use_awaitable);
      // Woken, but given up by the caller meanwhile: the value stays queued.
      asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
      if (cancellation.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    }
  }

  // From now on every value, and the last sender going, also rings `bell`:
  // for a task that waits for this channel among others. What was sent
  // before rang nothing, so the task looks before it first waits. Once per
  // channel.
  void ring_also(std::shared_ptr<Bell> bell) {
    assert(state_->watcher == nullptr);
    state_->watcher = std::move(bell);
  }

  // True when a receive would not wait: a value is waiting, or the channel
  // has closed.
  bool ready() const { return !state_->items.empty() || state_->senders_left; }

  enum class Poll { Value, Empty, Closed };
  // A value already waiting, without waiting for one.
  Poll try_receive(std::optional<T>& out) {
    if (!state_->items.empty()) {
      out.emplace(state_->items.pop());
      (void)state_->room.try_send(boost::system::error_code{});
      return Poll::Value;
    }
    return state_->senders_left ? Poll::Closed : Poll::Empty;
  }

 private:
  void release() {
    if (state_) state_->receiver_dropped();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(const asio::any_io_executor& ex, std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(ex, capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace kelvo
