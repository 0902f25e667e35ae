// Packets between the tasks of two loops: the one way the data plane's two
// halves (the relay session on one worker, the tunnel and the TUN device on
// another) hand packets to each other.
//
// A link carries packets one way. On the near loop, `carry_out` takes them
// from a channel of that loop and copies them into the link's batch; on the
// far loop, `carry_in` takes the whole batch at once and puts each packet,
// in a buffer of its own loop's pool, into a channel of that loop. So every
// buffer stays on the loop of its pool, the two loops share nothing but the
// batch under its mutex, and a loop is only woken (a post to it) when the
// batch it takes from was empty, or when the batch it feeds was full.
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

// Packets of one batch, back to back, with their lengths.
struct PacketBatch {
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint32_t> lengths;
  void clear() {
    bytes.clear();
    lengths.clear();
  }
};

class PacketLink {
 public:
  // `near` is the loop `carry_out` runs on, `far` the one of `carry_in`.
  PacketLink(const asio::any_io_executor& near, const asio::any_io_executor& far, std::size_t capacity);
  PacketLink(const PacketLink&) = delete;
  PacketLink& operator=(const PacketLink&) = delete;

 private:
  enum class Push { Done, Full, Gone };
  friend asio::awaitable<void> carry_out(Receiver<core::PacketBuffer> in, std::shared_ptr<PacketLink> link);
  friend asio::awaitable<void> carry_in(std::shared_ptr<PacketLink> link, Sender<core::PacketBuffer> out,
                                        std::size_t packet_room);

  Push push(std::span<const std::uint8_t> packet, const std::shared_ptr<PacketLink>& self);
  // Swaps the batch with `into` (emptied first); true once nothing more will come.
  bool take(PacketBatch& into, const std::shared_ptr<PacketLink>& self);
  void close(const std::shared_ptr<PacketLink>& self);
  void far_gone(const std::shared_ptr<PacketLink>& self);
  static void ring(const asio::any_io_executor& loop, const std::shared_ptr<PacketLink>& self, Bell PacketLink::*bell);

  asio::any_io_executor near_, far_;
  Bell room_;   // on the near loop: the batch has room again, or the far side has gone
  Bell ready_;  // on the far loop: the batch has packets, or the near side has closed
  std::size_t capacity_;

  std::mutex mutex_;
  PacketBatch batch_;
  bool near_waits_ = false;
  bool closed_ = false;
  bool far_gone_ = false;
};

std::shared_ptr<PacketLink> make_packet_link(const asio::any_io_executor& near, const asio::any_io_executor& far,
                                             std::size_t capacity);

// On the near loop: every packet of `in` into the link, until `in` closes
// (then the link closes) or the far side has gone.
asio::awaitable<void> carry_out(Receiver<core::PacketBuffer> in, std::shared_ptr<PacketLink> link);
// On the far loop: every packet of the link into `out`, until the link has
// closed and is empty, or `out`'s receiver has gone. Its buffers hold
// `packet_room` bytes, so packets up to that size take no allocation.
asio::awaitable<void> carry_in(std::shared_ptr<PacketLink> link, Sender<core::PacketBuffer> out,
                               std::size_t packet_room = core::PACKET_DATA_ROOM);

}  // namespace kelvo::wg
