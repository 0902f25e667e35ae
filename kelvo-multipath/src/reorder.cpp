#include "kelvo/multipath/reorder.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "kelvo/common/log.hpp"

namespace kelvo::multipath {

namespace {
constexpr const char* TARGET = "kelvo_multipath::reorder";

bool waited_out(const ReorderBuffer& r, Clock::time_point now) { return r.timer && now - *r.timer >= r.timeout; }

// Between two resets a released number comes back to wait only as a copy
// that arrives after next_seq wrapped past it; its old entry then lets it go
// early, never late. Otherwise an entry whose number no longer waits belongs
// to a packet released since.
bool released(const ReorderBuffer& r, const ReorderBuffer::Arrival& a) { return !r.buffer.contains(a.seq); }

void note_arrival(ReorderBuffer& r, std::uint32_t seq, Clock::time_point at) {
  auto& arrivals = r.arrivals;
  if (arrivals.full()) {
    // Entries of released packets make room first, so the queue grows only
    // with the packets that wait.
    arrivals.erase(std::remove_if(arrivals.begin(), arrivals.end(), [&](const auto& a) { return released(r, a); }),
                   arrivals.end());
    if (arrivals.size() >= arrivals.capacity() / 2)
      arrivals.set_capacity(std::max(SPARE_NODES, 2 * arrivals.capacity()));
  }
  arrivals.push_back({at, seq});
}

// The timer follows the oldest packet still waiting, not the last release:
// a packet's wait began when it arrived.
void follow_oldest(ReorderBuffer& r) {
  while (!r.arrivals.empty() && released(r, r.arrivals.front())) r.arrivals.pop_front();
  if (r.arrivals.empty()) {
    r.timer.reset();
  } else {
    r.timer = r.arrivals.front().at;
  }
}

// Files the packet under `seq`, replacing one already there (whose wait goes
// on from its first arrival), in a spare node when there is one.
void wait_in_buffer(ReorderBuffer& r, std::uint32_t seq, core::PacketBuffer packet, Clock::time_point now) {
  bool inserted = false;
  if (r.spare.empty()) {
    inserted = r.buffer.insert_or_assign(seq, std::move(packet)).second;
  } else {
    ReorderBuffer::Waiting::node_type node = std::move(r.spare.back());
    r.spare.pop_back();
    node.key() = seq;
    node.mapped() = std::move(packet);
    auto placed = r.buffer.insert(std::move(node));
    inserted = placed.inserted;
    if (!inserted) {
      placed.position->second = std::move(placed.node.mapped());
      r.spare.push_back(std::move(placed.node));
    }
  }
  if (inserted) note_arrival(r, seq, now);
  if (!r.timer) r.timer = now;
}

// Called once the oldest waiting packet has waited `timeout`: every packet
// that has waited as long goes now, with the gaps below the highest of them
// skipped and the run after it released.
void release_waited_out(ReorderBuffer& r, Clock::time_point now, Released& out) {
  const Clock::time_point cutoff = now - r.timeout;
  std::optional<std::uint32_t> highest;
  for (; !r.arrivals.empty() && r.arrivals.front().at <= cutoff; r.arrivals.pop_front()) {
    const auto& a = r.arrivals.front();
    if (!released(r, a) && (!highest || a.seq > *highest)) highest = a.seq;
  }
  do {
    skip_missing(r);
    reorder_drain(r, out);
  } while (highest && !r.buffer.empty() && r.buffer.begin()->first <= *highest);
}

}  // namespace

Released reorder_insert(ReorderBuffer& r, std::uint32_t seq, core::PacketBuffer packet) {
  Released out;
  reorder_insert(r, seq, std::move(packet), out);
  return out;
}

void reorder_insert(ReorderBuffer& r, std::uint32_t seq, core::PacketBuffer packet, Released& out) {
  if (seq == r.next_seq && r.buffer.empty()) {
    out.emplace_back(seq, std::move(packet));
    ++r.next_seq;
    r.timer.reset();
    return;
  }
  if (seq < r.next_seq) {
    const std::uint32_t gap = r.next_seq - seq;
    if (gap <= LATE_WINDOW) return;
    KLOG_INFO(TARGET,
              fmt::format("Detected sequence counter reset (gap={} > {}), resetting reorder buffer", gap, LATE_WINDOW),
              log::field("next_seq", r.next_seq), log::field("received_seq", seq));
    r.buffer.clear();
    r.arrivals.clear();
    r.next_seq = seq;
    r.timer.reset();
  }
  const Clock::time_point now = r.clock();
  wait_in_buffer(r, seq, std::move(packet), now);
  if (waited_out(r, now)) release_waited_out(r, now, out);
  reorder_drain(r, out);
}

Released reorder_drain(ReorderBuffer& r) {
  Released out;
  reorder_drain(r, out);
  return out;
}

void reorder_drain(ReorderBuffer& r, Released& out) {
  const std::size_t before = out.size();
  for (auto it = r.buffer.find(r.next_seq); it != r.buffer.end(); it = r.buffer.find(r.next_seq)) {
    auto node = r.buffer.extract(it);
    out.emplace_back(node.key(), std::move(node.mapped()));
    if (r.spare.size() < SPARE_NODES) r.spare.push_back(std::move(node));
    ++r.next_seq;
  }
  if (out.size() != before) follow_oldest(r);
}

void skip_missing(ReorderBuffer& r) {
  if (r.buffer.empty()) return;
  const std::uint32_t smallest = r.buffer.begin()->first;
  if (smallest <= r.next_seq) return;
  KLOG_DEBUG(TARGET, "skipping missing packets", log::field("skipped_from", r.next_seq),
             log::field("skipped_to", smallest));
  r.next_seq = smallest;
}

Released reorder_flush(ReorderBuffer& r) {
  Released out;
  const Clock::time_point now = r.clock();
  if (waited_out(r, now)) release_waited_out(r, now, out);
  reorder_drain(r, out);
  // Skipping once may free only a short run; a peer that fills the buffer
  // with scattered numbers must not make it grow from tick to tick.
  while (r.buffer.size() >= r.max_buffered) {
    skip_missing(r);
    const std::size_t before = out.size();
    reorder_drain(r, out);
    if (out.size() == before) break;
  }
  return out;
}

}  // namespace kelvo::multipath
