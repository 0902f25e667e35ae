// Packets between two workers' loops through a link: every packet, in order
// and intact, under backpressure at each stage; the buffers themselves handed
// over and back home to their pool; and the end of either side reaching the
// other.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "kelvo/common/runtime.hpp"
#include "kelvo/wg/packet_link.hpp"

namespace kelvo::wg {
namespace {

using Packets = std::pair<Sender<core::PacketBuffer>, Receiver<core::PacketBuffer>>;

// Packet i: its length from a cycle that passes the pool's buffer size, its
// index in the first bytes, the rest a filler that depends on it.
std::vector<std::uint8_t> packet_bytes(std::uint32_t i) {
  std::vector<std::uint8_t> bytes(4 + (i * 389) % 2100);
  for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<std::uint8_t>(i * 7 + k * 13);
  std::memcpy(bytes.data(), &i, 4);
  return bytes;
}

template <class T>
T wait_for(std::future<T>& result) {
  EXPECT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return result.get();
}

// Two workers, the near and the far loop, and a link between them with a
// channel at each end.
struct TwoLoops {
  Runtime runtime{2};
  asio::any_io_executor near = runtime.workers();
  asio::any_io_executor far = runtime.workers();
  Packets into;   // on the near loop
  Packets outof;  // on the far loop

  TwoLoops(std::size_t near_capacity, std::size_t link_capacity, std::size_t far_capacity)
      : into(make_channel<core::PacketBuffer>(near, near_capacity)),
        outof(make_channel<core::PacketBuffer>(far, far_capacity)) {
    auto link = make_packet_link(near, far, link_capacity);
    asio::co_spawn(near, carry_out(std::move(into.second), link), asio::detached);
    asio::co_spawn(far, carry_in(std::move(link), std::move(outof.first)), asio::detached);
  }

  // Sends packets 0..count-1 on the near loop, then closes the channel;
  // gives how many were taken.
  std::future<std::uint32_t> send(std::uint32_t count) {
    std::promise<std::uint32_t> sent;
    std::future<std::uint32_t> result = sent.get_future();
    asio::co_spawn(
        near,
        [](Sender<core::PacketBuffer> tx, std::uint32_t count) -> asio::awaitable<std::uint32_t> {
          core::PacketPool pool;
          for (std::uint32_t i = 0; i < count; ++i) {
            core::PacketBuffer packet = pool.copy_any_size(packet_bytes(i));
            if (!co_await tx.send(std::move(packet))) co_return i;
          }
          co_return count;
        }(std::move(into.first), count),
        [sent = std::move(sent)](std::exception_ptr, std::uint32_t n) mutable { sent.set_value(n); });
    return result;
  }

  // Receives on the far loop until the channel closes or `stop_after`
  // packets came; gives the packets' indices, or -1 for a packet not as sent.
  std::future<std::vector<std::int64_t>> receive(std::size_t stop_after = SIZE_MAX) {
    std::promise<std::vector<std::int64_t>> got;
    std::future<std::vector<std::int64_t>> result = got.get_future();
    asio::co_spawn(
        far,
        [](Receiver<core::PacketBuffer> rx, std::size_t stop_after) -> asio::awaitable<std::vector<std::int64_t>> {
          std::vector<std::int64_t> seen;
          while (seen.size() < stop_after) {
            std::optional<core::PacketBuffer> packet = co_await rx.receive();
            if (!packet) break;
            std::uint32_t i = 0;
            std::memcpy(&i, packet->data().data(), 4);
            const std::vector<std::uint8_t> expected = packet_bytes(i);
            const bool intact = std::equal(expected.begin(), expected.end(), packet->data().begin(),
                                           packet->data().end());
            seen.push_back(intact ? i : -1);
          }
          co_return seen;  // the receiver goes here
        }(std::move(outof.second), stop_after),
        [got = std::move(got)](std::exception_ptr, std::vector<std::int64_t> seen) mutable {
          got.set_value(std::move(seen));
        });
    return result;
  }
};

TEST(PacketLink, CarriesEveryPacketInOrderThenEndsTheFarChannel) {
  // Small capacities everywhere, so that each stage fills and waits; the
  // far channel closes only once the last packet is through.
  struct Case {
    std::size_t near, link, far;
    std::uint32_t packets;
  } cases[] = {{8, 4, 2, 20000}, {1, 1, 1, 3000}, {4096, 1024, 4096, 20000}, {4, 4, 4, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacities " << c.near << "/" << c.link << "/" << c.far << ", "
                                      << c.packets << " packets");
    TwoLoops loops(c.near, c.link, c.far);
    auto got = loops.receive();
    auto sent = loops.send(c.packets);
    EXPECT_EQ(wait_for(sent), c.packets);
    const std::vector<std::int64_t> seen = wait_for(got);
    ASSERT_EQ(seen.size(), c.packets);
    for (std::uint32_t i = 0; i < c.packets; ++i) ASSERT_EQ(seen[i], i) << "at " << i;
  }
}

// A pool of the near loop, whose buffers the near side sends and whose
// storage the far side should find its packets in.
struct NearPool {
  core::PacketPool pool;  // used on the near loop only
  std::mutex mutex;
  std::set<const std::uint8_t*> sent;  // where each packet's bytes lay when sent

  bool was_sent(const std::uint8_t* at) {
    std::lock_guard lock(mutex);
    return sent.contains(at);
  }
};

// Sends `count` packets of 1000 bytes, each the index then a filler, in
// buffers of `near`'s pool, then closes the channel.
void send_pooled(TwoLoops& loops, std::shared_ptr<NearPool> near, std::uint32_t count) {
  asio::co_spawn(
      loops.near,
      [](Sender<core::PacketBuffer> tx, std::shared_ptr<NearPool> near, std::uint32_t count) -> asio::awaitable<void> {
        std::vector<std::uint8_t> bytes(1000, 0x5a);
        for (std::uint32_t i = 0; i < count; ++i) {
          std::memcpy(bytes.data(), &i, 4);
          core::PacketBuffer packet = near->pool.copy_of(bytes);
          {
            std::lock_guard lock(near->mutex);
            near->sent.insert(packet.data().data());
          }
          if (!co_await tx.send(std::move(packet))) co_return;
        }
      }(std::move(loops.into.first), std::move(near), count),
      asio::detached);
}

// Receives on the far loop until the channel closes or `stop_after` packets
// came, releasing each there; gives how many of them lay where they were sent.
std::future<std::size_t> receive_pooled(TwoLoops& loops, std::shared_ptr<NearPool> near, std::size_t stop_after) {
  return asio::co_spawn(
      loops.far,
      [](Receiver<core::PacketBuffer> rx, std::shared_ptr<NearPool> near,
         std::size_t stop_after) -> asio::awaitable<std::size_t> {
        std::size_t same = 0;
        for (std::size_t got = 0; got < stop_after; ++got) {
          std::optional<core::PacketBuffer> packet = co_await rx.receive();
          if (!packet) break;
          if (near->was_sent(packet->data().data())) ++same;
        }
        co_return same;
      }(std::move(loops.outof.second), std::move(near), stop_after),
      asio::use_future);
}

// The near pool's counts of buffers out and free, read on its loop.
std::size_t buffers_out(TwoLoops& loops, const std::shared_ptr<NearPool>& near) {
  return asio::post(loops.near, asio::use_future([&] { return near->pool.buffers_out(); })).get();
}
std::size_t buffers_free(TwoLoops& loops, const std::shared_ptr<NearPool>& near) {
  return asio::post(loops.near, asio::use_future([&] { return near->pool.buffers_free(); })).get();
}

TEST(PacketLink, HandsTheBuffersThemselvesOverAndEveryOneComesHome) {
  // Released on the far loop, each buffer goes back to its pool on the near
  // loop, so the pool makes only as many as are ever under way at once,
  // whether the far side takes everything or stops early.
  struct Case {
    std::size_t stop_after;
    std::uint32_t packets;
  } cases[] = {{SIZE_MAX, 20000}, {5, 20000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "far side stops after " << c.stop_after);
    TwoLoops loops(8, 4, 2);
    auto near = std::make_shared<NearPool>();
    auto same = receive_pooled(loops, near, c.stop_after);
    send_pooled(loops, near, c.packets);
    EXPECT_EQ(wait_for(same), std::min<std::size_t>(c.stop_after, c.packets));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (buffers_out(loops, near) != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(buffers_out(loops, near), 0u);
    // Every stage full (8 + 4 + 2 and a batch taken on each side), plus what
    // waits to go home.
    EXPECT_LE(buffers_free(loops, near), 200u);
  }
}

TEST(PacketLink, FarReceiverGoingEndsTheNearChannel) {
  // The far side stops after a few packets: the near sender's sends then
  // fail instead of waiting for ever, whichever stage was full.
  for (std::size_t link_capacity : {std::size_t{1}, std::size_t{64}}) {
    SCOPED_TRACE(::testing::Message() << "link capacity " << link_capacity);
    TwoLoops loops(2, link_capacity, 2);
    auto got = loops.receive(5);
    auto sent = loops.send(100000);
    EXPECT_EQ(wait_for(got).size(), 5u);
    EXPECT_LT(wait_for(sent), 100000u);
  }
}

}  // namespace
}  // namespace kelvo::wg
