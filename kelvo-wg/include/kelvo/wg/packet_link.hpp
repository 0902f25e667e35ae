// Packets between the tasks of two loops: the one way the data plane's two
// halves (the relay session on one worker, the tunnel and the TUN device on
// another) hand packets to each other.
//
// A link carries packets one way, each in the buffer it already has. On the
// near loop, `carry_out` takes them from a channel of that loop and hands
// the buffers into the link's batch; on the far loop, `carry_in` takes the
// whole batch at once, sends each buffer abroad (packet_buffer.hpp) and puts
// it into a channel of that loop. A buffer released on the far loop is held
// there and goes home through the link with others: the near side takes the
// returns whenever it hands in packets, and gives each back to its own pool
// on its own loop.
//
// So the loops share nothing but the batch and the returns under the link's
// mutex, and a loop is only woken (a post to it) when it sleeps on the link:
// the far loop when it found nothing to take and packets came, the near loop
// when it found no room and room came, or when buffers wait to go home that
// it does not come for (a batch of them while it has nothing to carry, or
// any once it has stopped).
//
// Like a channel, the link is bounded and ends from either side: at
// `capacity` packets in the batch the near side waits for room; once the
// near channel has closed and every packet is out, the far side ends (and
// with it, its channel's sender); once the far channel's receiver has gone,
// the near side ends (and with it, its channel's receiver).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "kelvo/common/channel.hpp"
#include "kelvo/core/packet_buffer.hpp"

namespace kelvo::wg {

namespace asio = boost::asio;

class PacketLink {
 public:
  // `near` is the loop `carry_out` runs on, `far` the one of `carry_in`.
  PacketLink(const asio::any_io_executor& near, const asio::any_io_executor& far, std::size_t capacity);
  PacketLink(const PacketLink&) = delete;
  PacketLink& operator=(const PacketLink&) = delete;
  ~PacketLink();

 private:
  enum class Push { Done, Full, Gone };
  // A buffer on its way home: its storage and the pool it came from.
  struct Returned {
    std::uint8_t* storage;
    core::detail::PoolState* home;
  };
  class Homeward;
  friend asio::awaitable<void> carry_out(Receiver<core::PacketBuffer> in, std::shared_ptr<PacketLink> link);
  friend asio::awaitable<void> carry_in(std::shared_ptr<PacketLink> link, Sender<core::PacketBuffer> out);

  // On the near loop.
  // Moves into the batch as many of `ready` as there is room for; takes the returns.
  Push push(std::vector<core::PacketBuffer>& ready, const std::shared_ptr<PacketLink>& self);
  // Nothing to carry until the next packet: takes the returns.
  void near_idle();
  // Nothing more comes: the far side ends once it has taken the batch.
  void near_done(const std::shared_ptr<PacketLink>& self);
  void collect_returns();
  void give_back_homecoming();

  // On the far loop.
  // Swaps the batch with `into` (emptied first) and sends what `homeward`
  // holds home; true once nothing more will come.
  bool take(std::vector<core::PacketBuffer>& into, Homeward& homeward, const std::shared_ptr<PacketLink>& self);
  void far_gone(Homeward& homeward, const std::shared_ptr<PacketLink>& self);
  void send_home(std::vector<Returned>& held, const std::shared_ptr<PacketLink>& self);

  // Under the mutex: `held` joins the returns; true when the near loop is to
  // be sent to collect them.
  bool add_returns(std::vector<Returned>& held);
  static void ring(const asio::any_io_executor& loop, const std::shared_ptr<PacketLink>& self, Bell PacketLink::*bell);
  static void post_collect(const std::shared_ptr<PacketLink>& self);

  asio::any_io_executor near_, far_;
  Bell room_;   // on the near loop: the batch has room again, or the far side has gone
  Bell ready_;  // on the far loop: the batch has packets, or the near side is done
  std::size_t capacity_;
  std::vector<Returned> homecoming_;  // on the near loop: returns being given back

  std::mutex mutex_;
  std::vector<core::PacketBuffer> batch_;
  std::vector<Returned> returns_;
  bool near_waits_ = false;
  bool far_waits_ = false;
  bool collect_posted_ = false;
  bool near_idle_ = false;
  bool near_done_ = false;
  bool far_gone_ = false;
};

std::shared_ptr<PacketLink> make_packet_link(const asio::any_io_executor& near, const asio::any_io_executor& far,
                                             std::size_t capacity);

// On the near loop: every packet of `in` into the link, until `in` closes
// (then the link closes) or the far side has gone.
asio::awaitable<void> carry_out(Receiver<core::PacketBuffer> in, std::shared_ptr<PacketLink> link);
// On the far loop: every packet of the link into `out`, until the link has
// closed and is empty, or `out`'s receiver has gone.
asio::awaitable<void> carry_in(std::shared_ptr<PacketLink> link, Sender<core::PacketBuffer> out);

}  // namespace kelvo::wg
