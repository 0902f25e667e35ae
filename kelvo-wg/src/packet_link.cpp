#include "kelvo/wg/packet_link.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <iterator>

namespace kelvo::wg {

// The near loop's buffers on the far loop. Each one released there is held
// and goes home with the next take, or at once when a batch of them waits or
// `carry_in` has ended. Lives until `carry_in` has ended and the last of them
// is released.
class PacketLink::Homeward final : public core::detail::Abroad {
 public:
  explicit Homeward(std::shared_ptr<PacketLink> link) : link_(std::move(link)) {}

  void take_in(core::PacketBuffer& packet) {
    if (packet.send_abroad(this)) ++out_;
  }
  void hold(std::uint8_t* storage, core::detail::PoolState* home) override {
    held_.push_back({storage, home});
    --out_;
    if (orphaned_ || held_.size() >= core::LINK_RETURN_BATCH) link_->send_home(held_, link_);
    if (orphaned_ && out_ == 0) delete this;
  }
  std::vector<Returned>& held() { return held_; }
  // `carry_in` has ended: what is held goes home now, the rest as it is released.
  void orphan() {
    orphaned_ = true;
    if (!held_.empty()) link_->send_home(held_, link_);
    if (out_ == 0) delete this;
  }

 private:
  ~Homeward() = default;

  std::shared_ptr<PacketLink> link_;
  std::vector<Returned> held_;
  std::size_t out_ = 0;
  bool orphaned_ = false;
};

PacketLink::PacketLink(const asio::any_io_executor& near, const asio::any_io_executor& far, std::size_t capacity)
    : near_(near), far_(far), room_(near), ready_(far), capacity_(std::max<std::size_t>(capacity, 1)) {}

// Returns are left over only once both loops have stopped, when nothing
// runs on either: their pools take them back here.
PacketLink::~PacketLink() {
  for (const Returned& r : returns_) r.home->give_back(r.storage);
}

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

void PacketLink::post_collect(const std::shared_ptr<PacketLink>& self) {
  asio::post(self->near_, [self] { self->collect_returns(); });
}

void PacketLink::give_back_homecoming() {
  for (const Returned& r : homecoming_) r.home->give_back(r.storage);
  homecoming_.clear();
}

PacketLink::Push PacketLink::push(std::vector<core::PacketBuffer>& ready, const std::shared_ptr<PacketLink>& self) {
  Push pushed = Push::Done;
  bool wake_far = false;
  {
    std::lock_guard lock(mutex_);
    if (far_gone_) return Push::Gone;
    const std::size_t fit = std::min(ready.size(), capacity_ - std::min(capacity_, batch_.size()));
    std::move(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(fit), std::back_inserter(batch_));
    ready.erase(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(fit));
    if (!ready.empty()) {
      near_waits_ = true;
      pushed = Push::Full;
    }
    if (!batch_.empty()) wake_far = std::exchange(far_waits_, false);
    near_idle_ = false;
    std::swap(homecoming_, returns_);
  }
  if (wake_far) ring(far_, self, &PacketLink::ready_);
  give_back_homecoming();
  return pushed;
}

void PacketLink::near_idle() {
  {
    std::lock_guard lock(mutex_);
    near_idle_ = true;
    std::swap(homecoming_, returns_);
  }
  give_back_homecoming();
}

void PacketLink::near_done(const std::shared_ptr<PacketLink>& self) {
  bool wake_far = false;
  {
    std::lock_guard lock(mutex_);
    near_done_ = true;
    wake_far = std::exchange(far_waits_, false);
    std::swap(homecoming_, returns_);
  }
  if (wake_far) ring(far_, self, &PacketLink::ready_);
  give_back_homecoming();
}

void PacketLink::collect_returns() {
  {
    std::lock_guard lock(mutex_);
    collect_posted_ = false;
    std::swap(homecoming_, returns_);
  }
  give_back_homecoming();
}

bool PacketLink::add_returns(std::vector<Returned>& held) {
  if (returns_.empty()) {
    std::swap(returns_, held);
  } else {
    returns_.insert(returns_.end(), held.begin(), held.end());
  }
  held.clear();
  // While the near side carries packets, or waits for room to, it takes the
  // returns as it goes; while it has nothing to carry it is sent for a batch
  // of them, and once it has stopped for any.
  const bool wanted = near_done_ || far_gone_ || (near_idle_ && returns_.size() >= core::LINK_RETURN_BATCH);
  if (!wanted || collect_posted_ || returns_.empty()) return false;
  collect_posted_ = true;
  return true;
}

bool PacketLink::take(std::vector<core::PacketBuffer>& into, Homeward& homeward,
                      const std::shared_ptr<PacketLink>& self) {
  into.clear();
  bool closed = false;
  bool wake_near = false;
  bool collect = false;
  {
    std::lock_guard lock(mutex_);
    std::swap(into, batch_);
    closed = near_done_;
    wake_near = std::exchange(near_waits_, false);
    far_waits_ = into.empty() && !closed;
    if (!homeward.held().empty()) collect = add_returns(homeward.held());
  }
  if (wake_near) ring(near_, self, &PacketLink::room_);
  if (collect) post_collect(self);
  for (auto& packet : into) homeward.take_in(packet);
  return closed;
}

void PacketLink::far_gone(Homeward& homeward, const std::shared_ptr<PacketLink>& self) {
  std::vector<core::PacketBuffer> left;
  {
    std::lock_guard lock(mutex_);
    far_gone_ = true;
    std::swap(left, batch_);
  }
  ring(near_, self, &PacketLink::room_);
  // What the near side had handed in goes home like the rest.
  for (auto& packet : left) homeward.take_in(packet);
}

void PacketLink::send_home(std::vector<Returned>& held, const std::shared_ptr<PacketLink>& self) {
  bool collect = false;
  {
    std::lock_guard lock(mutex_);
    collect = add_returns(held);
  }
  if (collect) post_collect(self);
}

asio::awaitable<void> carry_out(Receiver<core::PacketBuffer> in, std::shared_ptr<PacketLink> link) {
  using Poll = Receiver<core::PacketBuffer>::Poll;
  std::vector<core::PacketBuffer> ready;
  bool far_gone = false;
  while (!far_gone) {
    // What is waiting goes in together, under one lock.
    std::optional<core::PacketBuffer> packet;
    Poll poll = Poll::Value;
    while (ready.size() < link->capacity_ && (poll = in.try_receive(packet)) == Poll::Value) {
      ready.push_back(std::move(*packet));
      packet.reset();
    }
    if (ready.empty()) {
      if (poll == Poll::Closed) break;
      // Nothing to carry: the buffers back so far go home now, and those
      // that come while this side waits are sent for.
      link->near_idle();
      packet = co_await in.receive();
      if (!packet) break;
      ready.push_back(std::move(*packet));
      continue;  // and those behind it
    }
    for (;;) {
      const PacketLink::Push pushed = link->push(ready, link);
      if (pushed == PacketLink::Push::Done) break;
      if (pushed == PacketLink::Push::Gone) {
        far_gone = true;  // dropping `in` tells its senders
        break;
      }
      co_await link->room_.wait();
    }
  }
  ready.clear();
  link->near_done(link);
}

asio::awaitable<void> carry_in(std::shared_ptr<PacketLink> link, Sender<core::PacketBuffer> out) {
  // The buffers this side releases go home through `homeward`, which lives
  // on until the last of them is released.
  struct Orphaning {
    PacketLink::Homeward* homeward;
    ~Orphaning() { homeward->orphan(); }
  } guard{new PacketLink::Homeward(link)};
  PacketLink::Homeward& homeward = *guard.homeward;
  std::vector<core::PacketBuffer> batch;
  for (;;) {
    const bool closed = link->take(batch, homeward, link);
    const bool took = !batch.empty();
    for (auto& packet : batch) {
      if (!co_await out.send(std::move(packet))) {
        batch.clear();
        link->far_gone(homeward, link);
        co_return;
      }
    }
    // Taken while closed, the batch held the last packets.
    if (closed) co_return;
    if (!took) co_await link->ready_.wait();
  }
}

}  // namespace kelvo::wg
