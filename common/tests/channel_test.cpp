// The primitives the tasks of one event loop share: bounded channels, the
// bell and the asynchronous locks. Each test drives its own loop from the
// test thread, so every step happens in a known order.
#include "kelvo/common/async_lock.hpp"
#include "kelvo/common/channel.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace kelvo {
namespace {

using namespace std::chrono_literals;

// One loop, run by the test thread until nothing more is ready.
class Loop {
 public:
  asio::any_io_executor ex() { return io_.get_executor(); }

  // Queues the coroutine on the loop; nothing runs until settle, and the future holds its result
  // or exception.
  template <class T>
  std::future<T> start(asio::awaitable<T> work) {
    return asio::co_spawn(io_, std::move(work), asio::use_future);
  }
  void settle() {
    // Restart is needed because poll leaves a loop that ran out of work stopped, and later polls
    // would do nothing; poll itself never blocks, running only what is ready.
    io_.restart();
    io_.poll();
  }
  template <class T>
  T run(asio::awaitable<T> work) {
    auto result = start(std::move(work));
    settle();
    // The work must finish within one settle, or get would block the test thread forever.
    EXPECT_EQ(result.wait_for(0s), std::future_status::ready);
    return result.get();
  }

 private:
  asio::io_context io_;
};

template <class T>
bool done(std::future<T>& f) {
  return f.wait_for(0s) == std::future_status::ready;
}

TEST(ChannelTest, DeliversWhatWasQueuedBeforeTheLastSenderWent) {
  Loop loop;
  auto [tx, rx] = make_channel<int>(loop.ex(), 4);
  {
    // A copy is a second sender, so the channel stays open until both are gone.
    Sender<int> copy = tx;
    ASSERT_TRUE(copy.try_send(1));
    ASSERT_TRUE(tx.try_send(2));
    auto gone = std::move(tx);
  }
  std::optional<int> got;
  // The first queued value is taken without waiting.
  EXPECT_EQ(rx.try_receive(got), Receiver<int>::Poll::Value);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(loop.run(rx.receive()), std::optional<int>(2));
  // Once drained, with no sender left, receive yields nullopt instead of waiting.
  EXPECT_EQ(loop.run(rx.receive()), std::nullopt);
  got.reset();
  EXPECT_EQ(rx.try_receive(got), Receiver<int>::Poll::Closed);
}

TEST(ChannelTest, ReadyWhileAValueWaitsAndOnceTheLastSenderHasGone) {
  Loop loop;
  auto [tx, rx] = make_channel<int>(loop.ex(), 4);
  // ready is false for an empty open channel and true for a queued value or a closed channel.
  EXPECT_FALSE(rx.ready());
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_TRUE(rx.ready());
  std::optional<int> got;
  ASSERT_EQ(rx.try_receive(got), Receiver<int>::Poll::Value);
  EXPECT_FALSE(rx.ready());
  { auto gone = std::move(tx); }
  EXPECT_TRUE(rx.ready());
}

TEST(ChannelTest, AWaitingReceiverWakesForAValueAndWhenTheLastSenderGoes) {
  Loop loop;
  auto [tx, rx] = make_channel<std::string>(loop.ex(), 4);
  auto first = loop.start(rx.receive());
  loop.settle();
  EXPECT_FALSE(done(first));
  ASSERT_TRUE(tx.try_send("one"));
  loop.settle();
  ASSERT_TRUE(done(first));
  EXPECT_EQ(first.get(), std::optional<std::string>("one"));

  auto last = loop.start(rx.receive());
  loop.settle();
  EXPECT_FALSE(done(last));
  { auto gone = std::move(tx); }
  loop.settle();
  ASSERT_TRUE(done(last));
  EXPECT_EQ(last.get(), std::nullopt);
}

TEST(ChannelTest, ASenderWaitingForRoomSendsOnceThereIsRoom) {
  Loop loop;
  auto [tx, rx] = make_channel<int>(loop.ex(), 1);
  ASSERT_TRUE(tx.try_send(1));
  // Capacity 1 is full, so try_send refuses and send must wait.
  EXPECT_FALSE(tx.try_send(2));
  auto pending = loop.start(tx.send(2));
  loop.settle();
  EXPECT_FALSE(done(pending));
  // Receiving 1 makes room, and the same settle lets the waiting send complete.
  EXPECT_EQ(loop.run(rx.receive()), std::optional<int>(1));
  ASSERT_TRUE(done(pending));
  EXPECT_TRUE(pending.get());
  EXPECT_EQ(loop.run(rx.receive()), std::optional<int>(2));
}

TEST(ChannelTest, ASenderWaitingForRoomGivesUpWhenTheReceiverGoes) {
  Loop loop;
  auto [tx, rx] = make_channel<int>(loop.ex(), 1);
  ASSERT_TRUE(tx.try_send(1));
  auto pending = loop.start(tx.send(2));
  loop.settle();
  EXPECT_FALSE(done(pending));
  { auto gone = std::move(rx); }
  loop.settle();
  ASSERT_TRUE(done(pending));
  EXPECT_FALSE(pending.get());
  EXPECT_FALSE(loop.run(tx.send(3)));
  EXPECT_FALSE(tx.try_send(3));
}

// A receiver that waits on almost every value while its sender keeps a
// one-slot channel full: every send that waited for room must wake it.
TEST(ChannelTest, AOneSlotChannelCarriesEveryValueInOrder) {
  constexpr int VALUES = 20000;
  Loop loop;
  auto [tx, rx] = make_channel<int>(loop.ex(), 1);
  auto received = loop.start([](Receiver<int> rx) -> asio::awaitable<int> {
    int next = 0;
    // The receiver returns -1 on the first value out of order, else the count of values when the
    // channel closes.
    while (auto value = co_await rx.receive()) {
      if (*value != next) co_return -1;
      ++next;
    }
    co_return next;
  }(std::move(rx)));
  auto sent = loop.start([](Sender<int> tx) -> asio::awaitable<void> {
    for (int i = 0; i < VALUES; ++i) co_await tx.send(i);
  }(std::move(tx)));
  // One settle suffices: each send and receive makes the other side ready, until the sender
  // coroutine ends and drops its Sender.
  loop.settle();
  ASSERT_TRUE(done(sent));
  ASSERT_TRUE(done(received));
  EXPECT_EQ(received.get(), VALUES);
}

// A receive that loses a race is abandoned; the value sent after it goes to
// the next receive.
TEST(ChannelTest, AnAbandonedReceiveLosesNothing) {
  using namespace asio::experimental::awaitable_operators;
  Loop loop;
  auto [tx, rx] = make_channel<int>(loop.ex(), 4);
  auto timer_won = loop.start([](Receiver<int>& rx) -> asio::awaitable<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
    // The || operator cancels the receive once the 1 ms timer wins; index 1 means the timer.
    auto first = co_await (rx.receive() || timer.async_wait(asio::use_awaitable));
    co_return first.index();
  }(rx));
  while (!done(timer_won)) loop.settle();
  EXPECT_EQ(timer_won.get(), 1u);
  ASSERT_TRUE(tx.try_send(5));
  EXPECT_EQ(loop.run(rx.receive()), std::optional<int>(5));
}

TEST(ChannelTest, AWatchedChannelRingsItsBellForEveryValueAndForTheLastSender) {
  Loop loop;
  auto bell = std::make_shared<Bell>(loop.ex());
  auto [tx, rx] = make_channel<int>(loop.ex(), 4);
  rx.ring_also(bell);

  // Rings made while nobody waits are kept as one.
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  // Two rings before any wait are consumed by one wait, so the next wait stays pending.
  loop.run(bell->wait());
  auto waiting = loop.start(bell->wait());
  loop.settle();
  EXPECT_FALSE(done(waiting));

  { auto gone = std::move(tx); }
  loop.settle();
  EXPECT_TRUE(done(waiting));
}

TEST(LockTest, HoldersTakeTurnsInTheOrderTheyCame) {
  Loop loop;
  Locked<std::vector<std::string>> log(loop.ex(), {});
  auto holder = [](Locked<std::vector<std::string>>& log, std::string name, Bell& release) -> asio::awaitable<void> {
    auto guard = co_await log.lock();
    guard->push_back(name + " in");
    co_await release.wait();
    guard->push_back(name + " out");
  };
  Bell first_release(loop.ex());
  Bell second_release(loop.ex());
  Bell third_release(loop.ex());
  auto a = loop.start(holder(log, "a", first_release));
  auto b = loop.start(holder(log, "b", second_release));
  auto c = loop.start(holder(log, "c", third_release));
  // a takes the lock, and b and c queue behind it. Rings made now are kept, so b and c pass their
  // waits at once when their turns come.
  loop.settle();
  third_release.ring();
  second_release.ring();
  loop.settle();
  // b was released but still waits its turn behind a.
  EXPECT_FALSE(done(b));
  first_release.ring();
  // Once a leaves, b and c pass in order within the same settle.
  loop.settle();
  EXPECT_TRUE(done(a) && done(b) && done(c));
  auto seen = loop.run([](Locked<std::vector<std::string>>& log) -> asio::awaitable<std::vector<std::string>> {
    auto guard = co_await log.lock();
    co_return *guard;
  }(log));
  EXPECT_EQ(seen, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
}

// Takes the lock and gives it back.
asio::awaitable<bool> take_turn(AsyncLock& lock) {
  // The Held guard releases the lock when the coroutine returns.
  auto held = co_await lock.acquire();
  co_return true;
}

TEST(LockTest, AFreeLockIsTakenAtOnceAndAGivenOneHandedToTheNextWaiter) {
  Loop loop;
  AsyncLock lock(loop.ex());
  EXPECT_TRUE(loop.run(take_turn(lock)));
  std::optional<AsyncLock::Held> held;
  EXPECT_TRUE(loop.run([](AsyncLock& lock, std::optional<AsyncLock::Held>& held) -> asio::awaitable<bool> {
    // Held outside the coroutine, the lock stays taken after the coroutine returns.
    held.emplace(co_await lock.acquire());
    co_return true;
  }(lock, held)));
  auto waiting = loop.start(take_turn(lock));
  loop.settle();
  EXPECT_FALSE(done(waiting));
  // Dropping the guard hands the lock to the waiting take_turn.
  held.reset();
  loop.settle();
  EXPECT_TRUE(done(waiting));
}

}  // namespace
}  // namespace kelvo
