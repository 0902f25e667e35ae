#include "kelvo/multipath/reorder.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "kelvo/test_support/log_capture.hpp"
#include "kelvo/test_support/packets.hpp"

namespace kelvo::multipath {
namespace {

using namespace std::chrono_literals;

using test_support::logged;

core::Bytes content(std::uint32_t seq) {
  return core::Bytes{static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(seq >> 24)};
}
core::PacketBuffer packet(std::uint32_t seq) { return test_support::packet_of(content(seq)); }

std::vector<std::uint32_t> seqs(const Released& r) {
  std::vector<std::uint32_t> out;
  for (const auto& [seq, buffer] : r) {
    EXPECT_EQ(test_support::bytes_of(buffer), content(seq));
    out.push_back(seq);
  }
  return out;
}

struct Step {
  std::uint32_t seq;
  std::vector<std::uint32_t> released;
};

TEST(ReorderBuffer, InsertOrderCases) {
  struct Case {
    const char* name;
    std::uint32_t start;
    std::vector<Step> steps;
    std::uint32_t next_seq;
  };
  const Case cases[] = {
      {"in order", 0, {{0, {0}}, {1, {1}}, {2, {2}}}, 3},
      {"one swapped pair", 0, {{0, {0}}, {2, {}}, {1, {1, 2}}}, 3},
      {"late by exactly 1000 is dropped", 2000, {{1000, {}}, {2000, {2000}}}, 2001},
      {"late duplicate after release", 0, {{0, {0}}, {0, {}}}, 1},
      {"sender wraps", 4294967294u, {{4294967294u, {4294967294u}}, {4294967295u, {4294967295u}}, {0, {0}}, {1, {1}}}, 2},
      {"0 before the last number restarts at 0", 4294967295u, {{0, {0}}, {4294967295u, {}}, {1, {1}}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReorderBuffer r;
    r.next_seq = c.start;
    for (const auto& step : c.steps) EXPECT_EQ(seqs(reorder_insert(r, step.seq, packet(step.seq))), step.released) << step.seq;
    EXPECT_EQ(r.next_seq, c.next_seq);
  }
}

TEST(ReorderBuffer, AppendingInsertKeepsWhatWasReleasedAndPassesInOrderPacketsStraightThrough) {
  ReorderBuffer r;
  r.timeout = 1h;
  Released out;
  reorder_insert(r, 0, packet(0), out);
  reorder_insert(r, 1, packet(1), out);
  EXPECT_TRUE(r.buffer.empty());
  EXPECT_FALSE(r.timer);
  reorder_insert(r, 3, packet(3), out);
  EXPECT_EQ(r.buffer.size(), 1u);
  EXPECT_TRUE(r.timer);
  reorder_insert(r, 2, packet(2), out);
  EXPECT_EQ(seqs(out), (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_TRUE(r.buffer.empty());
  EXPECT_FALSE(r.timer);
  EXPECT_EQ(r.next_seq, 4u);
}

// Released nodes are used again for later waits: the packets still come out
// in order and whole, a duplicate that waits replaces the earlier copy, and
// no more nodes are kept than the limit.
TEST(ReorderBuffer, ReusedNodesKeepEveryPacketAndTheLatestDuplicate) {
  ReorderBuffer r;
  r.timeout = 1h;
  Released out;
  std::uint32_t seq = 0;
  for (int round = 0; round < 3; ++round) {
    // Everything after the first of the window waits for it, then goes at once.
    const std::uint32_t first = seq;
    for (std::uint32_t i = 1; i <= SPARE_NODES + 10; ++i) reorder_insert(r, first + i, packet(first + i), out);
    reorder_insert(r, first + 5, test_support::packet_of(core::Bytes{0xee}), out);  // a stale copy...
    reorder_insert(r, first + 5, packet(first + 5), out);                          // ...replaced
    EXPECT_TRUE(out.empty());
    reorder_insert(r, first, packet(first), out);
    seq = first + SPARE_NODES + 11;
    std::vector<std::uint32_t> expected;
    for (std::uint32_t s = first; s < seq; ++s) expected.push_back(s);
    EXPECT_EQ(seqs(out), expected) << "round " << round;
    EXPECT_TRUE(r.buffer.empty());
    EXPECT_EQ(r.spare.size(), SPARE_NODES);
    out.clear();
  }
}

TEST(ReorderBuffer, TimerFollowsTheWait) {
  ReorderBuffer r;
  r.timeout = 1h;
  EXPECT_TRUE(reorder_insert(r, 5, packet(5)).empty());
  ASSERT_TRUE(r.timer);
  EXPECT_TRUE(reorder_flush(r).empty());
  EXPECT_EQ(seqs(reorder_insert(r, 0, packet(0))), (std::vector<std::uint32_t>{0}));
  EXPECT_TRUE(r.timer);  // 5 still waits
  // A waiting copy is replaced by the later one.
  reorder_insert(r, 5, test_support::packet_of(core::Bytes{0xEE}));
  EXPECT_EQ(test_support::bytes_of(r.buffer.at(5)), core::Bytes{0xEE});
  r.buffer[5] = packet(5);
  for (std::uint32_t s = 1; s < 5; ++s) reorder_insert(r, s, packet(s));
  EXPECT_TRUE(r.buffer.empty());
  EXPECT_FALSE(r.timer);
  EXPECT_EQ(r.next_seq, 6u);
}

// Every packet that waited out goes at once, with every gap below it.
TEST(ReorderBuffer, SkipsEveryGapBelowThePacketsThatWaitedOut) {
  for (bool by_tick : {false, true}) {
    SCOPED_TRACE(by_tick ? "tick" : "insert");
    ReorderBuffer r;
    r.timeout = 1h;
    reorder_insert(r, 5, packet(5));
    reorder_insert(r, 7, packet(7));
    reorder_insert(r, 10, packet(10));
    r.timeout = 0ms;
    Released out;
    const auto lines = logged([&] { out = by_tick ? reorder_flush(r) : reorder_insert(r, 6, packet(6)); });
    const std::string skip = "DEBUG kelvo_multipath::reorder: skipping missing packets ";
    const std::vector<std::string> tick_lines = {skip + "skipped_from=0 skipped_to=5",
                                                 skip + "skipped_from=6 skipped_to=7",
                                                 skip + "skipped_from=8 skipped_to=10"};
    const std::vector<std::string> insert_lines = {skip + "skipped_from=0 skipped_to=5",
                                                   skip + "skipped_from=8 skipped_to=10"};
    EXPECT_EQ(lines, by_tick ? tick_lines : insert_lines);
    EXPECT_EQ(seqs(out), by_tick ? (std::vector<std::uint32_t>{5, 7, 10}) : (std::vector<std::uint32_t>{5, 6, 7, 10}));
    EXPECT_TRUE(r.buffer.empty());
    EXPECT_FALSE(r.timer);
    // The skipped numbers are late now.
    EXPECT_TRUE(reorder_insert(r, 2, packet(2)).empty());
    EXPECT_TRUE(reorder_insert(r, 8, packet(8)).empty());
  }
}

// A clock the tests below move by hand.
Clock::time_point fake_now{};
Clock::time_point read_fake_now() { return fake_now; }

constexpr auto TICK = 50ms;

// A packet whose number is below a packet that waits out with it goes with
// it, and the one left waiting counts its wait from its own arrival, not
// from the release before it.
TEST(ReorderBuffer, TheWaitOfAPacketStartsAtItsArrival) {
  ReorderBuffer r;
  r.clock = read_fake_now;
  r.timeout = 100ms;
  const Clock::time_point start = fake_now;
  reorder_insert(r, 2, packet(2));
  fake_now = start + 60ms;
  reorder_insert(r, 1, packet(1));
  fake_now = start + 80ms;
  reorder_insert(r, 5, packet(5));
  EXPECT_EQ(r.timer, start);
  fake_now = start + 100ms;
  EXPECT_EQ(seqs(reorder_flush(r)), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(r.timer, start + 80ms);
  fake_now = start + 179ms;
  EXPECT_TRUE(reorder_flush(r).empty());
  fake_now = start + 180ms;
  EXPECT_EQ(seqs(reorder_flush(r)), (std::vector<std::uint32_t>{5}));
  EXPECT_FALSE(r.timer);
}

// Bursts as paths that drop or lose leave them, the tick every 50 ms: no
// packet waits longer than `timeout` and a tick after its arrival, each run
// of lost numbers is skipped once and logged, and every packet that arrived
// comes out once, in order.
TEST(ReorderBuffer, NoPacketOfABurstWaitsLongerThanTheTimeoutAndATick) {
  struct Arrival {
    Duration at;
    std::uint32_t seq;
  };
  // `count` numbers from `first`, one each `every`, from `at`; those for which
  // `lost` holds never arrive.
  const auto stream = [](std::uint32_t first, std::uint32_t count, Duration at, Duration every, auto lost) {
    std::vector<Arrival> out;
    for (std::uint32_t i = 0; i < count; ++i)
      if (!lost(first + i)) out.push_back({at + i * every, first + i});
    return out;
  };
  const auto none = [](std::uint32_t) { return false; };
  const auto odd = [](std::uint32_t s) { return s % 2 == 1; };
  const auto joined = [](std::vector<std::vector<Arrival>> parts) {
    std::vector<Arrival> out;
    for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    std::stable_sort(out.begin(), out.end(), [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
  };
  const Case cases[] = {
      // Both paths dropped with different amounts in flight; the first path
      // (even numbers) was ahead, and the flow goes on 1.5 s later.
      {"every other number missing", joined({stream(0, 600, 0ms, 0ms, odd), stream(600, 400, 1500ms, 1ms, none)})},
      {"a run of losses", joined({stream(0, 100, 0ms, 1ms, none), stream(100, 300, 0ms, 1ms,
                                                                           [](std::uint32_t s) { return s < 200; })})},
      // Path 1 carries the odd numbers and loses 100 of them; path 0 goes on.
      {"losses on one of two paths",
       joined({stream(0, 1000, 0ms, 1ms, odd),
               stream(0, 1000, 0ms, 1ms, [](std::uint32_t s) { return s % 2 == 0 || (s > 300 && s < 500); })})},
      {"reordered within the timeout", joined({stream(0, 500, 0ms, 1ms, odd), stream(1, 500, 60ms, 1ms, [](std::uint32_t s) {
                                                 return s % 2 == 0;
                                               })})},
      // More than max_buffered wait behind gaps within one tick.
      {"a burst longer than the buffer", joined({stream(1, 4000, 0ms, 0ms, odd), stream(4001, 500, 30ms, 0ms, none)})},
  };
  const std::string skip = "DEBUG kelvo_multipath::reorder: skipping missing packets ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReorderBuffer r;
    r.clock = read_fake_now;
    r.timeout = 100ms;
    const Clock::time_point start = fake_now;
    std::map<std::uint32_t, Duration> arrived;
    std::vector<std::uint32_t> released;
    Duration longest{};
    const auto take = [&](const Released& out) {
      for (const auto& [seq, buffer] : out) {
        EXPECT_EQ(test_support::bytes_of(buffer), content(seq));
        released.push_back(seq);
        longest = std::max(longest, fake_now - start - arrived.at(seq));
      }
    };
    const auto lines = logged([&] {
      Duration tick = TICK;
      for (const auto& a : c.arrivals) {
        for (; tick <= a.at; tick += TICK) {
          fake_now = start + tick;
          take(reorder_flush(r));
        }
        fake_now = start + a.at;
        arrived[a.seq] = a.at;
        take(reorder_insert(r, a.seq, packet(a.seq)));
      }
      for (; !r.buffer.empty(); tick += TICK) {
        fake_now = start + tick;
        take(reorder_flush(r));
      }
    });
    EXPECT_LE(longest, r.timeout + TICK);
    std::vector<std::uint32_t> expected;
    std::vector<std::string> expected_lines;
    std::uint32_t expect_next = 0;
    for (const auto& [seq, at] : arrived) {
      if (seq != expect_next) expected_lines.push_back(fmt::format("{}skipped_from={} skipped_to={}", skip, expect_next, seq));
      expected.push_back(seq);
      expect_next = seq + 1;
    }
    EXPECT_EQ(released, expected);
    EXPECT_EQ(lines, expected_lines);
  }
}

TEST(ReorderBuffer, RestartedSenderResetsTheBuffer) {
  ReorderBuffer r;
  r.next_seq = 2000;
  r.timeout = 1h;
  reorder_insert(r, 2005, packet(2005));
  Released out;
  const auto lines = logged([&] { out = reorder_insert(r, 999, packet(999)); });
  EXPECT_EQ(lines, std::vector<std::string>{
                       "INFO kelvo_multipath::reorder: Detected sequence counter reset (gap=1001 > 1000), resetting "
                       "reorder buffer next_seq=2000 received_seq=999"});
  EXPECT_EQ(seqs(out), std::vector<std::uint32_t>{999});
  EXPECT_TRUE(r.buffer.empty());
  EXPECT_FALSE(r.timer);
  EXPECT_EQ(r.next_seq, 1000u);
}

TEST(ReorderBuffer, FullBufferIsSkippedAtTheTick) {
  ReorderBuffer r;
  r.timeout = 1h;
  for (std::uint32_t s = 1; s <= 1024; ++s) reorder_insert(r, s, packet(s));
  EXPECT_EQ(r.buffer.size(), 1024u);
  const Released out = reorder_flush(r);
  EXPECT_EQ(out.size(), 1024u);
  EXPECT_EQ(out.front().first, 1u);
  EXPECT_EQ(r.next_seq, 1025u);
  // 1023 waiting is below the bound: the tick keeps waiting.
  for (std::uint32_t s = 2000; s < 3023; ++s) reorder_insert(r, s, packet(s));
  EXPECT_TRUE(reorder_flush(r).empty());
}

TEST(ReorderBuffer, ScatteredNumbersCannotGrowTheBufferAcrossTicks) {
  ReorderBuffer r;
  r.timeout = 1h;
  for (int tick = 0; tick < 5; ++tick) {
    for (std::uint32_t i = 0; i < 1500; ++i) {
      const std::uint32_t seq = r.next_seq + 2 + 2 * i + 10000 * static_cast<std::uint32_t>(tick);
      reorder_insert(r, seq, packet(seq));
    }
    const Released out = reorder_flush(r);
    EXPECT_LT(r.buffer.size(), r.max_buffered);
    EXPECT_FALSE(out.empty());
  }
}

}  // namespace
}  // namespace kelvo::multipath
