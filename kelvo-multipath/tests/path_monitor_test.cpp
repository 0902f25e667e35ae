/*
 * Checks the path statistics, the reorder timeout and the scheduler against values worked out by
 * hand. monitor_of builds a PathMonitor through reset_path_stats and record_rtt, each sample
 * carrying amount 100. It then adds losses by raising the counters directly and sets alive last.
 * Table cases compare reorder_timeout and update_weights with their formulas, while the pick tests
 * either count picks over many draws or fix the jitter at 1.
 */
#include "kelvo/multipath/path_monitor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>

namespace kelvo::multipath {
namespace {

using namespace std::chrono_literals;

// A monitor with the given paths, each alive with its samples and losses.
struct PathSetup {
  std::uint8_t id;
  std::vector<Duration> rtts;
  int losses = 0;
  bool alive = true;
};

PathMonitor monitor_of(const std::vector<PathSetup>& paths) {
  PathMonitor m;
  for (const auto& p : paths) {
    reset_path_stats(m, p.id);
    PathStats& s = *path_stats_mut(m, p.id);
    for (Duration d : p.rtts) record_rtt(s, d, 100);
    for (int i = 0; i < p.losses; ++i) {
      // The counters are raised by hand instead of through record_loss, so a path with three or
      // more losses stays alive for the weight cases.
      s.sample_count += 1;
      s.loss_count += 1;
    }
    s.alive = p.alive;
  }
  return m;
}

TEST(PathStats, SamplesLossesAndMean) {
  PathMonitor m;
  EXPECT_EQ(path_stats_mut(m, 4), nullptr);
  reset_path_stats(m, 4);
  PathStats& s = *path_stats_mut(m, 4);
  EXPECT_TRUE(s.alive);
  EXPECT_EQ(s.path_id, 4);
  EXPECT_EQ(mean_rtt(s), 1s);

  // Samples of 1 to 51 ms evict the first, leaving 2 to 51 ms: their sum of 1325 ms over 50 is
  // 26.5 ms, and total is 51 × 100.
  for (int i = 1; i <= 51; ++i) record_rtt(s, std::chrono::milliseconds(i), 100);
  EXPECT_EQ(s.rtt_samples.size(), 50u);
  EXPECT_EQ(s.rtt_samples.front(), 2ms);
  EXPECT_EQ(s.sample_count, 51u);
  EXPECT_EQ(s.total, 5100u);
  EXPECT_EQ(mean_rtt(s), 26500us);  // (2 + ... + 51) / 50 ms

  PathStats t;
  record_rtt(t, 1ns, 1);
  record_rtt(t, 2ns, 1);
  EXPECT_EQ(mean_rtt(t), 1ns);  // truncated

  // Losses: the third in a row clears alive; a sample in between resets the run.
  reset_path_stats(m, 4);
  record_loss(s);
  record_loss(s);
  record_rtt(s, 50ms, 100);
  record_loss(s);
  record_loss(s);
  EXPECT_TRUE(s.alive);
  record_loss(s);
  EXPECT_FALSE(s.alive);
  // Six events: five losses and one sample, with a run of three losses after the sample.
  EXPECT_EQ(s.sample_count, 6u);
  EXPECT_EQ(s.loss_count, 5u);
  EXPECT_EQ(s.consecutive_failures, 3u);
}

TEST(PathMonitor, ReorderTimeout) {
  struct Case {
    const char* name;
    std::vector<PathSetup> paths;
    Duration expected;
  };
  // The case "50 and 80 ms" gives 80 + 2·30 + 50 = 190 ms. In the case "exact arithmetic", path 1
  // has a mean of 10.5 ms and path 2 a mean of 1 ns.
  const Case cases[] = {
      {"no path", {}, 200ms},
      {"no alive path", {{1, {50ms}, 0, false}}, 200ms},
      {"one path", {{1, {50ms}}}, 100ms},
      {"50 and 80 ms", {{1, {50ms}}, {2, {80ms}}}, 190ms},
      {"dead path left out", {{1, {50ms}}, {2, {900ms}, 0, false}}, 100ms},
      {"path without samples counts as 1 s", {{1, {50ms}}, {2, {}}}, 1000ms + 1900ms + 50ms},
      {"exact arithmetic", {{1, {10ms, 11ms}}, {2, {1ns}}}, 10500us + 2 * (10500us - 1ns) + 50ms},
  };
  for (const auto& c : cases) EXPECT_EQ(reorder_timeout(monitor_of(c.paths)), c.expected) << c.name;
}

TEST(PathScheduler, Weights) {
  struct Case {
    const char* name;
    std::vector<PathSetup> paths;
    std::map<std::uint8_t, double> expected;
  };
  // lossy is 1 sample with 3 losses, so 25% delivered over 50 ms; clean is full delivery over 50
  // ms.
  const double lossy = 0.25 / 50, clean = 1.0 / 50;
  // With no samples, both paths in the case "only losses weigh 0.01" fall back to 1000 ms, so only
  // the loss floor separates them: 0.01 against 1.
  const Case cases[] = {
      {"no alive path", {{1, {50ms}, 0, false}}, {}},
      {"two equal paths", {{1, {50ms}}, {2, {50ms}}}, {{1, 0.5}, {2, 0.5}}},
      {"3 losses and 1 sample", {{1, {50ms}, 3}, {2, {50ms}}}, {{1, lossy / (lossy + clean)}, {2, clean / (lossy + clean)}}},
      {"only losses weigh 0.01", {{1, {}, 2}, {2, {}}}, {{1, 0.01 / 1.01}, {2, 1.0 / 1.01}}},
      {"no samples is a 1000 ms path", {{1, {}}, {2, {1000ms}}}, {{1, 0.5}, {2, 0.5}}},
      {"sub-millisecond counts as 1 ms", {{1, {100us}}, {2, {1ms}}}, {{1, 0.5}, {2, 0.5}}},
      {"dead path gets nothing", {{1, {50ms}}, {2, {10ms}, 0, false}}, {{1, 1.0}}},
  };
  for (const auto& c : cases) {
    PathScheduler s;
    // A stray credit for a path the monitor does not hold shows that update_weights clears the
    // credits.
    s.credits[9] = 3.0;
    update_weights(s, monitor_of(c.paths));
    EXPECT_TRUE(s.credits.empty()) << c.name;
    ASSERT_EQ(s.weights.size(), c.expected.size()) << c.name;
    for (const auto& [id, w] : c.expected) EXPECT_NEAR(s.weights.at(id), w, 1e-12) << c.name << " path " << int(id);
  }
}

TEST(PathScheduler, PicksFollowTheWeights) {
  PathScheduler s;
  update_weights(s, monitor_of({{1, {50ms}}, {2, {50ms}}}));
  std::map<std::uint8_t, int> count;
  for (int i = 0; i < 10000; ++i) ++count[*pick_path(s)];
  // Jitter makes the counts vary, and ±300 out of 10000 leaves room for it.
  EXPECT_NEAR(count[1], 5000, 300);
  EXPECT_NEAR(count[2], 5000, 300);

  // One path four times faster gets about four fifths.
  update_weights(s, monitor_of({{1, {20ms}}, {2, {80ms}}}));
  // Weights of 1/20 and 1/80 normalise to 0.8 and 0.2.
  count.clear();
  for (int i = 0; i < 10000; ++i) ++count[*pick_path(s)];
  EXPECT_NEAR(count[1], 8000, 300);

  // A path found dead is no longer picked after the next weight update.
  PathMonitor m = monitor_of({{1, {50ms}}, {2, {50ms}}});
  // alive is changed directly; update_weights reads only alive paths, so path 2 takes the whole
  // weight.
  path_stats_mut(m, 1)->alive = false;
  update_weights(s, m);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(pick_path(s), 2);
}

TEST(PathScheduler, AmongEqualCreditsTheLastEntryWins) {
  PathScheduler s;
  // A fixed jitter removes the randomness, so the tie-break can be checked exactly.
  s.jitter = [] { return 1.0; };
  update_weights(s, monitor_of({{1, {50ms}}, {2, {50ms}}, {3, {50ms}}}));
  // Credits all equal after the first accrual: the last entry of the scan wins.
  std::vector<std::uint8_t> order;
  for (int i = 0; i < 3; ++i) order.push_back(*pick_path(s));
  std::uint8_t last = 0;
  // The last id met in the credit map's iteration order is the one that wins the first comparison,
  // where all credits are equal.
  for (const auto& [id, credit] : s.credits) last = id;
  EXPECT_EQ(order[0], last);
  // Every path is picked once per round of three with equal weights.
  EXPECT_EQ(std::set<std::uint8_t>(order.begin(), order.end()).size(), 3u);
  // Each path gained 1/3 three times and paid 1 once, so every credit is back at zero.
  for (const auto& [id, credit] : s.credits) EXPECT_NEAR(credit, 0.0, 1e-12) << int(id);
}

TEST(PathScheduler, AssignPacketNumbersOnlyScheduledPackets) {
  PathScheduler s;
  EXPECT_EQ(pick_path(s), std::nullopt);
  EXPECT_EQ(assign_packet(s, core::Bytes{1}), std::nullopt);
  // No number is spent while no path has a weight.
  EXPECT_EQ(s.next_seq.load(), 0u);

  update_weights(s, monitor_of({{7, {50ms}}}));
  auto p = assign_packet(s, core::Bytes{1, 2});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->seq, 0u);
  EXPECT_EQ(p->path_id, 7);
  EXPECT_EQ(p->data, (core::Bytes{1, 2}));

  // Assigning to the atomic stores the value, so the next two packets take 2^32 − 1 and then 0.
  s.next_seq = 4294967295u;
  EXPECT_EQ(assign_packet(s, {})->seq, 4294967295u);
  EXPECT_EQ(assign_packet(s, {})->seq, 0u);

  // The moved-to scheduler keeps the counter at 1 and keeps the weights, so it can still pick path
  // 7.
  PathScheduler moved = std::move(s);
  EXPECT_EQ(moved.next_seq.load(), 1u);
  EXPECT_EQ(assign_packet(moved, {})->path_id, 7);
}

TEST(PathScheduler, JitterStaysInRange) {
  for (int i = 0; i < 10000; ++i) {
    // draw_jitter should stay in [0.9, 1.1) on every draw.
    const double j = draw_jitter();
    ASSERT_GE(j, 0.9);
    ASSERT_LT(j, 1.1);
  }
}

}  // namespace
}  // namespace kelvo::multipath
