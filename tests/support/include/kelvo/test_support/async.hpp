// Runs a test's asynchronous steps on a small worker pool.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <stdexcept>

#include "kelvo/test_support/loopback.hpp"

namespace kelvo::test_support {

class AsyncRunner {
 public:
  ~AsyncRunner() {
    pool_.stop();
    pool_.join();
  }
  // Waits for `work` (at most WAIT_LIMIT) and returns its result or rethrows.
  // Like every task of the client, `work` runs on a strand of the pool.
  template <class T>
  T run(asio::awaitable<T> work) {
    auto result = asio::co_spawn(asio::make_strand(pool_), std::move(work), asio::use_future);
    if (result.wait_for(WAIT_LIMIT) != std::future_status::ready)
      throw std::runtime_error("asynchronous test step did not finish");
    return result.get();
  }
  asio::thread_pool& pool() { return pool_; }

 private:
  asio::thread_pool pool_{2};
};

}  // namespace kelvo::test_support
