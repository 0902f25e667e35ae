/*
 * Keeps per-path round-trip and loss statistics and turns them into a reorder wait and into
 * scheduling weights. Samples and losses land in PathStats, and mean_rtt averages the last 50
 * samples. reorder_timeout and update_weights read only the alive paths of a PathMonitor.
 * pick_path returns nothing until update_weights has produced a weight, and each update starts all
 * credits again from zero. assign_packet spends a sequence number only after a path was picked.
 */
#include "kelvo/multipath/path_monitor.hpp"

#include <algorithm>
#include <random>

namespace kelvo::multipath {

using namespace std::chrono_literals;

void record_rtt(PathStats& stats, Duration rtt, std::uint64_t amount) {
  stats.sample_count += 1;
  stats.consecutive_failures = 0;
  stats.total += amount;
  // Dropping the oldest sample before appending keeps the window at 50, so the 51st sample evicts
  // the first.
  if (stats.rtt_samples.size() >= MAX_RTT_SAMPLES) stats.rtt_samples.pop_front();
  stats.rtt_samples.push_back(rtt);
}

void record_loss(PathStats& stats) {
  stats.sample_count += 1;
  stats.loss_count += 1;
  stats.consecutive_failures += 1;
  if (stats.consecutive_failures >= MAX_CONSECUTIVE_FAILURES) stats.alive = false;
}

Duration mean_rtt(const PathStats& stats) {
  // A path without samples counts as 1 s, both in reorder_timeout and in update_weights.
  if (stats.rtt_samples.empty()) return 1s;
  Duration sum{0};
  for (Duration d : stats.rtt_samples) sum += d;
  // Integer division truncates: samples of 1 ns and 2 ns give 1 ns.
  return sum / static_cast<Duration::rep>(stats.rtt_samples.size());
}

void reset_path_stats(PathMonitor& monitor, std::uint8_t path_id) {
  PathStats fresh;
  fresh.created_at = Clock::now();
  fresh.alive = true;
  fresh.path_id = path_id;
  // Assignment replaces any earlier record whole, so samples, losses and the failure run all start
  // over.
  monitor.stats[path_id] = std::move(fresh);
}

PathStats* path_stats_mut(PathMonitor& monitor, std::uint8_t path_id) {
  auto it = monitor.stats.find(path_id);
  return it == monitor.stats.end() ? nullptr : &it->second;
}

std::vector<std::uint8_t> alive_paths(const PathMonitor& monitor) {
  std::vector<std::uint8_t> ids;
  for (const auto& [id, stats] : monitor.stats) {
    if (stats.alive) ids.push_back(id);
  }
  return ids;
}

// Example: alive means of 50 and 80 ms give 80 + 2·30 + 50 = 190 ms. A single alive path has hi
// equal to lo, so the result is its mean plus 50 ms.
Duration reorder_timeout(const PathMonitor& monitor) {
  std::optional<Duration> hi, lo;
  for (const auto& [id, stats] : monitor.stats) {
    if (!stats.alive) continue;
    const Duration m = mean_rtt(stats);
    hi = hi ? std::max(*hi, m) : m;
    lo = lo ? std::min(*lo, m) : m;
  }
  if (!hi) return 200ms;
  return *hi + 2 * (*hi - *lo) + 50ms;
}

double draw_jitter() {
  // Each thread has its own generator, seeded once from std::random_device, so calls on different
  // threads share no state.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.9, 1.1)(rng);
}

// std::atomic cannot be moved, so both move operations copy the counter's current value and move
// the maps and the jitter pointer.
PathScheduler::PathScheduler(PathScheduler&& other) noexcept
    : weights(std::move(other.weights)),
      credits(std::move(other.credits)),
      next_seq(other.next_seq.load()),
      jitter(other.jitter) {}

PathScheduler& PathScheduler::operator=(PathScheduler&& other) noexcept {
  weights = std::move(other.weights);
  credits = std::move(other.credits);
  next_seq.store(other.next_seq.load());
  jitter = other.jitter;
  return *this;
}

void update_weights(PathScheduler& scheduler, const PathMonitor& monitor) {
  scheduler.credits.clear();
  scheduler.weights.clear();
  const std::vector<std::uint8_t> ids = alive_paths(monitor);
  if (ids.empty()) return;
  std::unordered_map<std::uint8_t, double> raw;
  double sum = 0;
  for (std::uint8_t id : ids) {
    const PathStats& stats = monitor.stats.at(id);
    // A mean below 1 ms truncates to 0 and is raised to 1, which keeps the division below finite;
    // a 100 µs path then weighs the same as a 1 ms path.
    const auto ms = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(mean_rtt(stats)).count(), 1);
    const double loss = stats.sample_count == 0
                            ? 0.0
                            : static_cast<double>(stats.loss_count) / static_cast<double>(stats.sample_count);
    // The weight is the delivered fraction per millisecond of mean round trip, floored at 0.01 so
    // a path with only losses keeps a small share. For example, 25% delivered at 50 ms gives
    // 0.005, against 0.02 for a path with no losses at 50 ms.
    const double w = std::max(1.0 - loss, 0.01) / static_cast<double>(ms);
    raw[id] = w;
    sum += w;
  }
  for (const auto& [id, w] : raw) {
    scheduler.weights[id] = sum > 0 ? w / sum : 1.0 / static_cast<double>(ids.size());
  }
}

std::optional<std::uint8_t> pick_path(PathScheduler& scheduler) {
  if (scheduler.weights.empty()) return std::nullopt;
  // Every pick adds each weight times a fresh jitter to that path's credit, and the winner then
  // pays 1. With jitter fixed at 1 the weights sum to 1, so the credits together stay at zero and
  // each path's share of picks follows its weight.
  for (const auto& [id, w] : scheduler.weights) scheduler.credits[id] += w * scheduler.jitter();
  auto best = scheduler.credits.end();
  for (auto it = scheduler.credits.begin(); it != scheduler.credits.end(); ++it) {
    // Among equal credits the entry met last wins.
    if (best == scheduler.credits.end() || !(best->second > it->second)) best = it;
  }
  best->second -= 1.0;
  return best->first;
}

std::optional<core::ScheduledPacket> assign_packet(PathScheduler& scheduler, core::Bytes packet) {
  const auto id = pick_path(scheduler);
  if (!id) return std::nullopt;
  const std::uint32_t seq = scheduler.next_seq.fetch_add(1);  // unsigned: wraps to 0
  return core::ScheduledPacket{seq, *id, std::move(packet)};
}

}  // namespace kelvo::multipath
