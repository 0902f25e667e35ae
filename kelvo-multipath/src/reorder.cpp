#include "kelvo/multipath/reorder.hpp"

#include <fmt/format.h>

#include "kelvo/common/log.hpp"

namespace kelvo::multipath {

namespace {
constexpr const char* TARGET = "kelvo_multipath::reorder";

bool waited_out(const ReorderBuffer& r) { return r.timer && Clock::now() - *r.timer >= r.timeout; }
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
  r.buffer.insert_or_assign(seq, std::move(packet));
  if (!r.timer) r.timer = Clock::now();
  if (waited_out(r)) skip_missing(r);
  for (auto& released : reorder_drain(r)) out.push_back(std::move(released));
}

Released reorder_drain(ReorderBuffer& r) {
  Released out;
  for (auto it = r.buffer.find(r.next_seq); it != r.buffer.end(); it = r.buffer.find(r.next_seq)) {
    out.emplace_back(it->first, std::move(it->second));
    r.buffer.erase(it);
    ++r.next_seq;
  }
  if (!out.empty()) {
    if (r.buffer.empty()) {
      r.timer.reset();
    } else {
      r.timer = Clock::now();
    }
  }
  return out;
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
    Released more = reorder_drain(r);
    if (more.empty()) break;
    for (auto& p : more) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace kelvo::multipath
