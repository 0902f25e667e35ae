// Packets between two workers' loops through a link: every packet, in order
// and intact, under backpressure at each stage; and the end of either side
// reaching the other.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>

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
