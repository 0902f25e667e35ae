// Asynchronous locks of one event loop: one holder at a time, the others
// wait, in the order they came, without holding the loop. Like the channels
// (channel.hpp), a lock and all its holders belong to one loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <utility>

namespace kelvo {

namespace asio = boost::asio;

class AsyncLock {
 public:
  explicit AsyncLock(const asio::any_io_executor& ex) : handover_(ex) {}

  class Held {
   public:
    explicit Held(AsyncLock& lock) : lock_(&lock) {}
    Held(Held&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (lock_ != nullptr) lock_->give();
    }

   private:
    AsyncLock* lock_;
  };

  // A free lock is taken without suspending.
  asio::awaitable<Held> acquire() {
    if (std::exchange(held_, true)) co_await handover_.async_receive(asio::use_awaitable);
    co_return Held(*this);
  }

  // Hands the lock to the first waiter, or frees it when none waits.
  void give() {
    if (!handover_.try_send(boost::system::error_code{})) held_ = false;
  }

 private:
  asio::experimental::channel<void(boost::system::error_code)> handover_;
  bool held_ = false;
};

// A value behind an asynchronous lock.
template <class T>
class Locked {
 public:
  Locked(const asio::any_io_executor& ex, T value) : lock_(ex), value_(std::move(value)) {}

  class Guard {
   public:
    Guard(Locked& owner, AsyncLock::Held held) : owner_(&owner), held_(std::move(held)) {}
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    Locked* owner_;
    AsyncLock::Held held_;
  };

  asio::awaitable<Guard> lock() {
    AsyncLock::Held held = co_await lock_.acquire();
    co_return Guard(*this, std::move(held));
  }

 private:
  AsyncLock lock_;
  T value_;
};

}  // namespace kelvo
