// Per-path statistics, the reorder timeout they yield, and the scheduler that
// turns them into weights, picks the path of every uplink packet and numbers
// the packets with one global sequence. All of it belongs to the session's
// task: no locks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kelvo/core/types.hpp"

namespace kelvo::multipath {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

inline constexpr std::size_t MAX_RTT_SAMPLES = 50;
// A path is given up as not alive after this many losses in a row.
inline constexpr std::uint32_t MAX_CONSECUTIVE_FAILURES = 3;

struct PathStats {
  std::deque<Duration> rtt_samples;  // oldest first, at most 50
  Clock::time_point created_at{};
  std::uint64_t sample_count = 0;    // samples plus losses
  std::uint64_t loss_count = 0;
  std::uint64_t total = 0;           // sum of the amounts given with the samples
  std::uint32_t consecutive_failures = 0;
  bool alive = false;
  std::uint8_t path_id = 0;
};

void record_rtt(PathStats& stats, Duration rtt, std::uint64_t amount);
// A failed receive: one more sample and loss; the third loss in a row clears `alive`.
void record_loss(PathStats& stats);
// 1 s without samples, otherwise the truncated mean.
Duration mean_rtt(const PathStats& stats);

struct PathMonitor {
  std::unordered_map<std::uint8_t, PathStats> stats;
};

// The path's record becomes a fresh one, alive, created now.
void reset_path_stats(PathMonitor& monitor, std::uint8_t path_id);
PathStats* path_stats_mut(PathMonitor& monitor, std::uint8_t path_id);
// The alive path ids, in map order.
std::vector<std::uint8_t> alive_paths(const PathMonitor& monitor);
// 200 ms with no alive path; otherwise hi + 2 (hi - lo) + 50 ms over the alive paths' means.
Duration reorder_timeout(const PathMonitor& monitor);

// A uniform draw from [0.9, 1.1): the jitter that keeps equal paths from
// being picked in lockstep.
double draw_jitter();

struct PathScheduler {
  std::unordered_map<std::uint8_t, double> weights;  // alive paths, summing to 1
  std::unordered_map<std::uint8_t, double> credits;
  std::atomic<std::uint32_t> next_seq{0};             // wraps from 2^32 - 1 to 0
  double (*jitter)() = draw_jitter;                   // drawn once per path and pick

  PathScheduler() = default;
  PathScheduler(PathScheduler&& other) noexcept;
  PathScheduler& operator=(PathScheduler&& other) noexcept;
};

// Weights from loss and mean round trip of the alive paths; restarts the credits.
void update_weights(PathScheduler& scheduler, const PathMonitor& monitor);
// The path with the most credit (among equal credits the last one met), or
// none while no path has a weight.
std::optional<std::uint8_t> pick_path(PathScheduler& scheduler);
// Picks a path and the next sequence number; none (the packet dropped, no
// number used) while no path has a weight.
std::optional<core::ScheduledPacket> assign_packet(PathScheduler& scheduler, core::Bytes packet);

}  // namespace kelvo::multipath
