// Where the runtime runs spawned tasks.
#include "kelvo/common/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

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

TEST(RuntimeTest, APinnedThreadSpawnsOnOneWorkerUntilThePinGoes) {
  Runtime runtime(4);
  std::set<std::thread::id> pinned;
  {
    Runtime::Pin pin(runtime);
    for (int i = 0; i < 6; ++i) pinned.insert(thread_of(runtime.workers()));
  }
  EXPECT_EQ(pinned.size(), 1u);
  std::set<std::thread::id> after;
  for (int i = 0; i < 4; ++i) after.insert(thread_of(runtime.workers()));
  EXPECT_EQ(after.size(), 4u);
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
