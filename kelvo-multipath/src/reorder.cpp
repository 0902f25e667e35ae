#include "kelvo/multipath/reorder.hpp"

#include <fmt/format.h>

#include "kelvo/common/log.hpp"

namespace kelvo::multipath {

namespace {
constexpr const char* TARGET = "kelvo_multipath::reorder";

bool waited_out(const ReorderBuffer& r) { return r.timer && Clock::now() - *r.timer >= r.timeout; }

// Files the packet under `seq`, replacing one already there, in a spare
// node when there is one.
void wait_in_buffer(ReorderBuffer& r, std::uint32_t seq, core::PacketBuffer packet) {
  if (r.spare.empty()) {
    r.buffer.insert_or_assign(seq, std::move(packet));
    return;
  }
  ReorderBuffer::Waiting::node_type node = std::move(r.spare.back());
  r.spare.pop_back();
  node.key() = seq;
  node.mapped() = std::move(packet);
  auto placed = r.buffer.insert(std::move(node));
  if (placed.inserted) return;
  placed.position->second = std::move(placed.node.mapped());
  r.spare.push_back(std::move(placed.node));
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
    r.next_seq = seq;
    r.timer.reset();
  }
  wait_in_buffer(r, seq, std::move(packet));
  if (!r.timer) r.timer = Clock::now();
  if (waited_out(r)) skip_missing(r);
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
  if (out.size() != before) {
    if (r.buffer.empty()) {
      r.timer.reset();
    } else {
      r.timer = Clock::now();
    }
  }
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
  if (waited_out(r)) skip_missing(r);
  Released out = reorder_drain(r);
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
