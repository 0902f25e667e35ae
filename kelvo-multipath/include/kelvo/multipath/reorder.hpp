// Puts downlink packets back into sequence order: releases strictly in order,
// waits a bounded time for a missing number and then skips it, drops late
// duplicates and recognises a sender that restarted its numbering.
// The wait is bounded per packet: none is held longer than `timeout` after
// its own arrival (plus the tick that notices), however many gaps lie below
// it. When every path drops at once, what got through is every other number;
// giving up one gap per `timeout` would hold the last of them for as many
// timeouts as there are gaps, and clock the flow behind them at that pace.
// Sequence numbers compare as plain unsigned numbers (no wrap-aware order);
// next_seq itself wraps from 2^32 - 1 to 0.
#pragma once

#include <boost/circular_buffer.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "kelvo/core/packet_buffer.hpp"
#include "kelvo/core/types.hpp"
#include "kelvo/multipath/path_monitor.hpp"

namespace kelvo::multipath {

// A packet this far or less behind next_seq is late; farther means a restart.
inline constexpr std::uint32_t LATE_WINDOW = 1000;
inline constexpr std::size_t MAX_BUFFERED = 1024;

// Map nodes kept for reuse (data_plane_sizes.hpp).
inline constexpr std::size_t SPARE_NODES = core::REORDER_SPARE_NODES;

struct ReorderBuffer {
  using Waiting = std::map<std::uint32_t, core::PacketBuffer>;
  struct Arrival {
    Clock::time_point at;
    std::uint32_t seq;
  };
  Duration timeout = std::chrono::milliseconds(200);
  std::optional<Clock::time_point> timer;  // arrival of the oldest waiting packet
  Waiting buffer;
  std::size_t max_buffered = MAX_BUFFERED;
  std::uint32_t next_seq = 0;
  std::vector<Waiting::node_type> spare;  // at most SPARE_NODES, each without a packet
  // Every waiting number in order of its first arrival; numbers released
  // since are passed over when they come to the front.
  boost::circular_buffer<Arrival> arrivals;
  Clock::time_point (*clock)() = &Clock::now;  // read for a packet that waits and at each tick
};

// Released packets in ascending, gap-free order of their numbers.
using Released = std::vector<std::pair<std::uint32_t, core::PacketBuffer>>;

Released reorder_insert(ReorderBuffer& reorder, std::uint32_t seq, core::PacketBuffer packet);
// The same, appending to `out`: a packet that comes in order while none
// waits passes straight through, so a caller that keeps `out` allocates
// nothing for it.
void reorder_insert(ReorderBuffer& reorder, std::uint32_t seq, core::PacketBuffer packet, Released& out);
// The periodic tick: releases every packet that waited `timeout`, skipping
// the gaps below it, and keeps the buffer below max_buffered by skipping to
// the smallest waiting number.
Released reorder_flush(ReorderBuffer& reorder);
// Releases the run of waiting packets that starts at next_seq.
Released reorder_drain(ReorderBuffer& reorder);
void reorder_drain(ReorderBuffer& reorder, Released& out);
void skip_missing(ReorderBuffer& reorder);

}  // namespace kelvo::multipath
