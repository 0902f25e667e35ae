#include "kelvo/wg/packet_link.hpp"

#include <boost/asio/post.hpp>

#include <span>

namespace kelvo::wg {

PacketLink::PacketLink(const asio::any_io_executor& near, const asio::any_io_executor& far, std::size_t capacity)
    : near_(near), far_(far), room_(near), ready_(far), capacity_(std::max<std::size_t>(capacity, 1)) {}

std::shared_ptr<PacketLink> make_packet_link(const asio::any_io_executor& near, const asio::any_io_executor& far,
                                             std::size_t capacity) {
  return std::make_shared<PacketLink>(near, far, capacity);
}

// A bell belongs to its loop: it is rung there. The post keeps the link alive
// until then.
void PacketLink::ring(const asio::any_io_executor& loop, const std::shared_ptr<PacketLink>& self,
                      Bell PacketLink::*bell) {
  asio::post(loop, [self, bell] { ((*self).*bell).ring(); });
}

PacketLink::Push PacketLink::push(std::span<const std::uint8_t> packet, const std::shared_ptr<PacketLink>& self) {
  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    if (far_gone_) return Push::Gone;
    if (batch_.lengths.size() >= capacity_) {
      near_waits_ = true;
      return Push::Full;
    }
    was_empty = batch_.lengths.empty();
    batch_.bytes.insert(batch_.bytes.end(), packet.begin(), packet.end());
    batch_.lengths.push_back(static_cast<std::uint32_t>(packet.size()));
  }
  if (was_empty) ring(far_, self, &PacketLink::ready_);
  return Push::Done;
}

bool PacketLink::take(PacketBatch& into, const std::shared_ptr<PacketLink>& self) {
  into.clear();
  bool closed = false;
  bool wake_near = false;
  {
    std::lock_guard lock(mutex_);
    std::swap(into, batch_);
    closed = closed_;
    wake_near = std::exchange(near_waits_, false);
  }
  if (wake_near) ring(near_, self, &PacketLink::room_);
  return closed;
}

void PacketLink::close(const std::shared_ptr<PacketLink>& self) {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ring(far_, self, &PacketLink::ready_);
}

void PacketLink::far_gone(const std::shared_ptr<PacketLink>& self) {
  {
    std::lock_guard lock(mutex_);
    far_gone_ = true;
    batch_.clear();
  }
  ring(near_, self, &PacketLink::room_);
}

asio::awaitable<void> carry_out(Receiver<core::PacketBuffer> in, std::shared_ptr<PacketLink> link) {
  for (;;) {
    std::optional<core::PacketBuffer> packet = co_await in.receive();
    if (!packet) break;
    for (;;) {
      const PacketLink::Push pushed = link->push(packet->data(), link);
      if (pushed == PacketLink::Push::Done) break;
      if (pushed == PacketLink::Push::Gone) co_return;  // dropping `in` tells its senders
      co_await link->room_.wait();
    }
  }
  link->close(link);
}

asio::awaitable<void> carry_in(std::shared_ptr<PacketLink> link, Sender<core::PacketBuffer> out,
                               std::size_t packet_room) {
  core::PacketPool pool(packet_room);
  PacketBatch batch;
  for (;;) {
    const bool closed = link->take(batch, link);
    std::size_t at = 0;
    for (const std::uint32_t n : batch.lengths) {
      core::PacketBuffer packet = pool.copy_any_size(std::span(batch.bytes).subspan(at, n));
      at += n;
      if (!co_await out.send(std::move(packet))) {
        link->far_gone(link);
        co_return;
      }
    }
    // Taken while closed, the batch held the last packets.
    if (closed) co_return;
    if (batch.lengths.empty()) co_await link->ready_.wait();
  }
}

}  // namespace kelvo::wg
