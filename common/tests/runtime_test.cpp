// Where the runtime runs spawned tasks.
#include "kelvo/common/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>

namespace kelvo {
namespace {

asio::awaitable<std::thread::id> running_thread() { co_return std::this_thread::get_id(); }

// From outside the runtime: blocks until the task has run.
std::thread::id thread_of(const asio::any_io_executor& ex) {
  return asio::co_spawn(ex, running_thread(), asio::use_future).get();
}

TEST(RuntimeTest, TasksGoToTheWorkersInTurnAndStayWithTheirSpawner) {
  Runtime runtime(3);
  std::set<std::thread::id> threads;
  for (int i = 0; i < 3; ++i) threads.insert(thread_of(runtime.workers()));
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);

  // A task's own spawns land on its thread, however many there are.
  auto [parent, children] =
      asio::co_spawn(runtime.workers(),
                     [&runtime]() -> asio::awaitable<std::pair<std::thread::id, std::set<std::thread::id>>> {
                       std::set<std::thread::id> seen;
                       for (int i = 0; i < 5; ++i) {
                         auto id = co_await asio::co_spawn(runtime.workers(), running_thread(), asio::use_awaitable);
                         seen.insert(id);
                       }
                       co_return std::pair{std::this_thread::get_id(), seen};
                     },
                     asio::use_future)
          .get();
  EXPECT_EQ(children, std::set<std::thread::id>{parent});
}

// Work handed to a worker runs there; the caller goes on on its own thread
// with the result, or the exception.
TEST(RuntimeTest, AHandOffRunsOnTheTargetAndResumesTheCallerAtHome) {
  Runtime runtime(2);
  auto worker = runtime.workers();
  const std::thread::id target = thread_of(worker);
  auto [ran_on, back_on] = runtime.block_on([&]() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
    auto id = co_await hand_off(worker, running_thread());
    co_return std::pair{id, std::this_thread::get_id()};
  }());
  EXPECT_EQ(ran_on, target);
  EXPECT_EQ(back_on, std::this_thread::get_id());

  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("failed over there");
    co_return 0;
  };
  EXPECT_THROW(
      {
        try {
          runtime.block_on(hand_off(worker, failing()));
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "failed over there");
          throw;
        }
      },
      std::runtime_error);
}

// A caller that gives up stops the work on its own loop: a wait of an hour
// ends as soon as the caller's shorter race is over.
TEST(RuntimeTest, GivingUpAHandOffCancelsTheWorkOnItsLoop) {
  using namespace asio::experimental::awaitable_operators;
  Runtime runtime(1);
  auto worker = runtime.workers();
  const std::thread::id target = thread_of(worker);
  std::promise<std::pair<bool, std::thread::id>> ended;
  auto work = [](std::promise<std::pair<bool, std::thread::id>>& ended) -> asio::awaitable<void> {
    asio::steady_timer hour(co_await asio::this_coro::executor, std::chrono::hours(1));
    boost::system::error_code ec;
    co_await hour.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    ended.set_value({ec == asio::error::operation_aborted, std::this_thread::get_id()});
  };
  auto raced = runtime.block_on([&]() -> asio::awaitable<std::size_t> {
    asio::steady_timer soon(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    auto first = co_await (hand_off(worker, work(ended)) || soon.async_wait(asio::use_awaitable));
    co_return first.index();
  }());
  EXPECT_EQ(raced, 1u);
  auto outcome = ended.get_future();
  ASSERT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(outcome.get(), std::pair(true, target));
}

// Work still queued when the runtime goes is dropped, even when it holds
// objects of another worker's loop.
TEST(RuntimeTest, QueuedWorkIsDroppedAtTheEnd) {
  auto runtime = std::make_unique<Runtime>(2);
  auto first = runtime->workers();
  auto second = runtime->workers();
  runtime->shutdown();
  // A timer of the first loop, held only by work queued on the second.
  auto timer = std::make_unique<asio::steady_timer>(first, std::chrono::hours(1));
  asio::post(second, [timer = std::move(timer)] { throw std::logic_error("ran after the end"); });
  runtime.reset();
}

}  // namespace
}  // namespace kelvo
