// The reconnect schedule and the session reset of the wg I/O loop, on a
// driven clock with relays that answer as the test says.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "kelvo/client/handshake.hpp"
#include "kelvo/client/wg_mode.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/common/runtime.hpp"
#include "kelvo/common/channel.hpp"
#include "kelvo/test_support/log_capture.hpp"

namespace kelvo::client {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The largest attempt number, used to check that the delay stays capped and that the attempt count
// stops there instead of wrapping.
constexpr std::uint32_t MAX_ATTEMPT = std::numeric_limits<std::uint32_t>::max();

// A relay known only by its id; the fake connect never reads the other fields.
RelayEntry relay(std::string id) { return {std::move(id), "", {}, {}, std::nullopt}; }

// Relays that take a path back only when the test lets them.
class FakeRelays {
 public:
  explicit FakeRelays(Runtime& runtime) : runtime_(runtime) {}

  // The time the driver reports, which tests move by hand; starting an hour past Instant{} lets
  // due times be set in the past, as with clock - 5s.
  Instant clock = Instant{} + 1h;

  // Connects for a path not in the reachable set throw "connection refused".
  void reachable(std::uint8_t path_id, bool yes = true) {
    std::lock_guard lock(mutex_);
    if (yes) {
      reachable_.insert(path_id);
    } else {
      reachable_.erase(path_id);
    }
  }
  // Each connect that got past its hold, in arrival order, copied under the lock.
  std::vector<std::uint8_t> tried() {
    std::lock_guard lock(mutex_);
    return tried_;
  }
  // The connects of a held path wait until it is let go (on the loop the
  // test's steps run on).
  void hold(std::uint8_t path_id) { held_.emplace(path_id, nullptr); }
  // Rings the Bell a parked connect waits on, if one has parked yet, then forgets the hold so
  // later connects pass straight through; at() throws for a path that is not held.
  void let_go(std::uint8_t path_id) {
    if (auto bell = std::exchange(held_.at(path_id), nullptr)) bell->ring();
    held_.erase(path_id);
  }

  // The clock reads this fixture's clock; the connect ignores the relay, handshake and senders and
  // goes by path id alone.
  ReconnectDriver driver() {
    return {[this] { return clock; },
            [this](const RelayEntry&, std::uint8_t path_id, std::string, Sender<core::InboundFrame>,
                   Sender<std::uint8_t>) { return connect(this, path_id); }};
  }

 private:
  // A held path parks on a fresh Bell stored in held_ for let_go to ring; only after that is the
  // attempt recorded, so a parked connect does not yet show in tried().
  static asio::awaitable<PathSender> connect(FakeRelays* self, std::uint8_t path_id) {
    if (auto held = self->held_.find(path_id); held != self->held_.end()) {
      auto bell = std::make_shared<Bell>(co_await asio::this_coro::executor);
      held->second = bell;
      co_await bell->wait();
    }
    bool ok = false;
    {
      std::lock_guard lock(self->mutex_);
      self->tried_.push_back(path_id);
      ok = self->reachable_.count(path_id) != 0;
    }
    if (!ok) throw Error("connection refused");
    // Each successful connect gets its own channel; the receiver is kept in frames_ so it lives as
    // long as the fixture.
    auto [sender, receiver] = make_channel<core::PacketBuffer>(self->runtime_.workers(), 16);
    std::lock_guard lock(self->mutex_);
    self->frames_.push_back(std::move(receiver));
    co_return std::move(sender);
  }

  Runtime& runtime_;
  std::mutex mutex_;
  std::set<std::uint8_t> reachable_;
  std::vector<std::uint8_t> tried_;
  std::vector<Receiver<core::PacketBuffer>> frames_;
  // Held path to the Bell its parked connect waits on; null until a connect for that path arrives.
  std::map<std::uint8_t, std::shared_ptr<Bell>> held_;
};

// Each test starts with relays r0, r1 and r2 for paths 0 to 2 and an empty ReconnectState;
// on_path_down is given the relays' clock directly.
class ReconnectTest : public ::testing::Test {
 protected:
  Runtime runtime{2};
  test_support::LogCapture logs;
  FakeRelays relays{runtime};
  Connection conn{ConnectionConfig{"", "eu", core::generate_keypair().public_key, 3}};
  ReconnectState state;

  void SetUp() override {
    for (std::uint8_t p = 0; p < 3; ++p) conn.relay_info.emplace(p, relay("r" + std::to_string(p)));
  }

  // One reconnect tick, and the outcomes of the attempts it started, each
  // taken over as the loop does; true when the session was reset.
  bool tick() {
    // Runs one tick, then takes the outcome of each attempt still in state.running from the
    // results channel; this blocks until every started attempt ends, so a held path would keep it
    // from returning.
    return runtime.block_on([](Connection& conn, ReconnectState& state, ReconnectDriver driver) -> asio::awaitable<bool> {
      bool reset = co_await on_reconnect_tick(conn, state, driver);
      while (!state.running.empty()) {
        auto outcome = co_await state.results->receiver.receive();
        if (co_await on_reconnect_outcome(conn, state, driver, std::move(*outcome))) reset = true;
      }
      co_return reset;
    }(conn, state, relays.driver()));
  }

  std::vector<std::string> lines_with(std::string_view part) {
    std::vector<std::string> out;
    for (auto& line : logs.lines())
      if (line.find(part) != std::string::npos) out.push_back(line);
    return out;
  }
};

// The delay is 2^(attempt-1) seconds up to the cap: 1, 2, 4, 8, 16, then 32 becomes 30, and so on
// through the largest attempt.
TEST(ReconnectDelay, DoublesFromOneSecondUpToThirty) {
  struct Case {
    std::uint32_t attempt;
    std::chrono::seconds delay;
  };
  for (auto c : {Case{1, 1s}, Case{2, 2s}, Case{3, 4s}, Case{4, 8s}, Case{5, 16s}, Case{6, 30s}, Case{7, 30s},
                 Case{1000, 30s}, Case{MAX_ATTEMPT, 30s}})
    EXPECT_EQ(reconnect_delay(c.attempt), c.delay) << "attempt " << c.attempt;
}

TEST_F(ReconnectTest, APathThatDiesTwiceHasOneEntryDueAfterTheLaterDeath) {
  on_path_down(conn, state, 1, relays.clock);
  // The second death replaces the first entry: due 1s after it, clock+300ms+1s = clock+1300ms,
  // back at attempt 1.
  on_path_down(conn, state, 1, relays.clock + 300ms);
  ASSERT_EQ(state.schedule.size(), 1u);
  EXPECT_EQ(state.schedule.at(1), (ReconnectEntry{relays.clock + 1300ms, 1}));
  EXPECT_THAT(lines_with("path died"),
              ElementsAre("WARN kelvo_client::wg_mode: WG-mode: path died, scheduling reconnect path=1",
                          "WARN kelvo_client::wg_mode: WG-mode: path died, scheduling reconnect path=1"));
}

TEST_F(ReconnectTest, TicksWithNothingDueLeaveTheFailureCountAlone) {
  state.failures = 3;
  EXPECT_FALSE(tick());  // empty schedule
  state.schedule[0] = {relays.clock + 1ms, 2};
  EXPECT_FALSE(tick());  // not yet due
  EXPECT_EQ(state.failures, 3u);
  EXPECT_THAT(relays.tried(), IsEmpty());

  // Due exactly now counts as due.
  relays.clock += 1ms;
  // A due time equal to now starts the attempt; it is refused, and failures goes 3 → 4.
  EXPECT_FALSE(tick());
  EXPECT_THAT(relays.tried(), ElementsAre(0));
  EXPECT_EQ(state.failures, 4u);
}

TEST_F(ReconnectTest, OneSuccessOfThreeClearsTheCountAndTheOthersBackOffOnTheirOwn) {
  state.failures = 4;
  // Path 2 is overdue by 5s; it is rescheduled from the current clock, not from its old due time.
  state.schedule = {{0, {relays.clock, 1}}, {1, {relays.clock, 3}}, {2, {relays.clock - 5s, 6}}};
  relays.reachable(1);
  EXPECT_FALSE(tick());
  EXPECT_EQ(state.failures, 0u);
  // A failed attempt n becomes n+1, due at now + reconnect_delay(n): path 0 goes 1 → 2 at +1s, and
  // path 2 goes 6 → 7 at +30s. Path 1's entry is gone, and its success cleared failures.
  EXPECT_EQ(state.schedule, (std::map<std::uint8_t, ReconnectEntry>{{0, {relays.clock + 1s, 2}},
                                                                    {2, {relays.clock + 30s, 7}}}));
  EXPECT_EQ(active_path_count(conn), 1u);
  EXPECT_THAT(lines_with("reconnect"),
              ElementsAre("WARN kelvo_client::connection: Path 0 reconnect attempt failed: connection refused",
                          "INFO kelvo_client::connection: Path 1 reconnected successfully",
                          "INFO kelvo_client::wg_mode: WG-mode: path reconnected path=1 attempt=3",
                          "WARN kelvo_client::connection: Path 2 reconnect attempt failed: connection refused"));
}

TEST_F(ReconnectTest, APathWithoutRelayFailsSilentlyAndTheAttemptNumberSaturates) {
  conn.relay_info.erase(2);
  state.schedule = {{2, {relays.clock, 4}}, {1, {relays.clock, MAX_ATTEMPT}}};
  EXPECT_FALSE(tick());
  // Path 2 has no relay, so no connect is tried and nothing is logged, yet it is rescheduled as a
  // failure: 4 → 5 at +8s.
  EXPECT_EQ(state.schedule.at(2), (ReconnectEntry{relays.clock + 8s, 5}));
  // At the largest attempt the count stays put and the delay is the 30s cap.
  EXPECT_EQ(state.schedule.at(1), (ReconnectEntry{relays.clock + 30s, MAX_ATTEMPT}));
  EXPECT_THAT(relays.tried(), ElementsAre(1));
  EXPECT_THAT(lines_with("attempt failed"),
              ElementsAre("WARN kelvo_client::connection: Path 1 reconnect attempt failed: connection refused"));
}

TEST_F(ReconnectTest, NoResetWhileAPathIsAliveThenResetOnTheTickAfterItDies) {
  relays.reachable(1);
  state.schedule[1] = {relays.clock, 1};
  EXPECT_FALSE(tick());  // path 1 is back
  state.failures = 7;
  state.schedule[0] = {relays.clock, 1};
  // Path 0 is refused and failures goes 7 → 8, but with path 1 alive there is no reset.
  EXPECT_FALSE(tick());
  EXPECT_EQ(state.failures, 8u);

  relays.reachable(1, false);
  on_path_down(conn, state, 1, relays.clock);
  relays.clock += 1s;
  // Two attempts fail yet failures goes 8 → 9, one per tick; with no path alive that escalates to
  // a reset, which clears the count.
  EXPECT_TRUE(tick());
  EXPECT_EQ(state.failures, 0u);
  EXPECT_THAT(lines_with("escalating"),
              ElementsAre("WARN kelvo_client::wg_mode: WG-mode: all paths down, escalating to reset_session failures=9"));
}

TEST_F(ReconnectTest, AResetThatBringsNothingBackKeepsRetryingEveryPath) {
  SessionId old_id = conn.session.session_id;
  state.failures = RESET_FAILED_TICKS - 1;
  state.schedule[0] = {relays.clock, 3};
  // Path 0's failure brings failures to RESET_FAILED_TICKS with no path up, so the tick resets;
  // the relays still refuse, so each path fails again after the reset.
  EXPECT_TRUE(tick());

  // Every path known to the run, each due one second after the reset.
  EXPECT_NE(conn.session.session_id, old_id);
  EXPECT_EQ(state.failures, 0u);
  // Every path with a relay is scheduled afresh, paths 1 and 2 included, though they had no entry
  // before.
  EXPECT_EQ(state.schedule, (std::map<std::uint8_t, ReconnectEntry>{{0, {relays.clock + 1s, 1}},
                                                                    {1, {relays.clock + 1s, 1}},
                                                                    {2, {relays.clock + 1s, 1}}}));
  auto lines = lines_with("kelvo_client::connection");
  // The lines are path 0's failed attempt, the reset notice, one failure per path after the reset,
  // and the completion line with the new id's first four bytes in hex.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "WARN kelvo_client::connection: Performing full session reset (new session ID + E2E keys)");
  EXPECT_EQ(lines[2], "WARN kelvo_client::connection: Path 0 failed to reconnect after session reset: connection refused");
  const auto& id = conn.session.session_id;
  EXPECT_EQ(lines[5], fmt::format("INFO kelvo_client::connection: Session reset complete. New session "
                                  "{:02x}{:02x}{:02x}{:02x}...",
                                  id[0], id[1], id[2], id[3]));

  // The relays come back: the normal schedule brings the paths in again.
  relays.reachable(0);
  relays.clock += 1s;
  EXPECT_FALSE(tick());
  EXPECT_EQ(active_path_count(conn), 1u);
  EXPECT_THAT(lines_with("WG-mode: path reconnected"),
              ElementsAre("INFO kelvo_client::wg_mode: WG-mode: path reconnected path=0 attempt=1"));
}

// A relay that does not answer holds up nothing: the tick goes on, the
// other path's outcome is taken, later ticks do not start the same path
// again, and its tick is settled once its attempt ends.
TEST_F(ReconnectTest, AnAttemptStillRunningHoldsUpNothingAndIsNotStartedAgain) {
  relays.reachable(0);
  relays.reachable(1);
  relays.hold(0);
  state.failures = 3;
  state.schedule = {{0, {relays.clock, 2}}, {1, {relays.clock, 1}}};
  // Driven step by step rather than through tick(), which would wait for the held attempt on path
  // 0.
  runtime.block_on([this, &t = *this]() -> asio::awaitable<bool> {
    // The tick starts both attempts and returns without waiting for path 0's parked connect.
    EXPECT_FALSE(co_await on_reconnect_tick(t.conn, t.state, t.relays.driver()));
    auto first = co_await t.state.results->receiver.receive();
    EXPECT_EQ(first->path_id, 1);
    EXPECT_FALSE(co_await on_reconnect_outcome(t.conn, t.state, t.relays.driver(), std::move(*first)));
    // Path 1 is back; path 0 takes no packets while it connects, and its tick is open.
    EXPECT_EQ(active_path_count(t.conn), 1u);
    EXPECT_FALSE(t.conn.session.scheduler.weights.contains(0));
    // Path 1's success does not yet clear failures while path 0's attempt from the same tick is
    // still running.
    EXPECT_EQ(t.state.failures, 3u);

    t.relays.clock += 10s;
    EXPECT_FALSE(co_await on_reconnect_tick(t.conn, t.state, t.relays.driver()));
    // Ten seconds on, path 0 is not started again, and its parked connect has still recorded
    // nothing.
    EXPECT_THAT(t.relays.tried(), ElementsAre(1));

    t.relays.let_go(0);
    auto second = co_await t.state.results->receiver.receive();
    EXPECT_EQ(second->path_id, 0);
    EXPECT_FALSE(co_await on_reconnect_outcome(t.conn, t.state, t.relays.driver(), std::move(*second)));
    co_return true;
  }());
  // With both attempts settled, failures is 0, nothing is scheduled, two paths are active, and
  // path 0 came back at attempt 2.
  EXPECT_EQ(state.failures, 0u);
  EXPECT_TRUE(state.schedule.empty());
  EXPECT_EQ(active_path_count(conn), 2u);
  EXPECT_THAT(lines_with("WG-mode: path reconnected"),
              ElementsAre("INFO kelvo_client::wg_mode: WG-mode: path reconnected path=1 attempt=1",
                          "INFO kelvo_client::wg_mode: WG-mode: path reconnected path=0 attempt=2"));
}

// The path an attempt opened may end before the loop has taken the
// attempt's outcome: it comes back and then dies like any other path.
TEST_F(ReconnectTest, APathLostBeforeItsOutcomeIsTakenDiesAfterComingBack) {
  relays.reachable(0);
  state.schedule[0] = {relays.clock, 1};
  runtime.block_on([this, &t = *this]() -> asio::awaitable<bool> {
    co_await on_reconnect_tick(t.conn, t.state, t.relays.driver());
    // The death is reported while the attempt is still running; as the log order below shows, it
    // takes effect only after the outcome brings the path back.
    on_path_down(t.conn, t.state, 0, t.relays.clock);
    auto outcome = co_await t.state.results->receiver.receive();
    co_return co_await on_reconnect_outcome(t.conn, t.state, t.relays.driver(), std::move(*outcome));
  }());
  EXPECT_FALSE(conn.paths.contains(0));
  EXPECT_EQ(active_path_count(conn), 0u);
  EXPECT_EQ(state.schedule, (std::map<std::uint8_t, ReconnectEntry>{{0, {relays.clock + 1s, 1}}}));
  EXPECT_THAT(lines_with(""),
              ElementsAre("INFO kelvo_client::connection: Path 0 reconnected successfully",
                          "INFO kelvo_client::wg_mode: WG-mode: path reconnected path=0 attempt=1",
                          "WARN kelvo_client::wg_mode: WG-mode: path died, scheduling reconnect path=0",
                          "INFO kelvo_client::connection: Path 0 marked dead, scheduler updated (0 active paths)"));
}

TEST_F(ReconnectTest, AResetReplacesTheChannelsAndRetriesOnlyThePathsThatFailed) {
  auto old_down = conn.path_down_events.sender;
  relays.reachable(0);
  relays.reachable(2);
  // reset_session returns the ids of paths that did not come back; only path 1's relay refuses.
  std::vector<std::uint8_t> failed = runtime.block_on(reset_session(conn, relays.driver().connect));
  EXPECT_THAT(failed, ElementsAre(1));
  EXPECT_EQ(active_path_count(conn), 2u);
  EXPECT_THAT(lines_with("after session reset"),
              ElementsAre("INFO kelvo_client::connection: Path 0 reconnected after session reset (relay r0)",
                          "WARN kelvo_client::connection: Path 1 failed to reconnect after session reset: connection refused",
                          "INFO kelvo_client::connection: Path 2 reconnected after session reset (relay r2)"));

  // What the old path tasks report no longer reaches the new receiver.
  (void)old_down.try_send(7);
  auto down = take_path_down_receiver(conn);
  std::optional<std::uint8_t> event;
  EXPECT_EQ(down.try_receive(event), Receiver<std::uint8_t>::Poll::Empty);
  EXPECT_TRUE(conn.path_down_events.sender.try_send(1));
  EXPECT_EQ(down.try_receive(event), Receiver<std::uint8_t>::Poll::Value);
  EXPECT_EQ(event, 1);
}

}  // namespace
}  // namespace kelvo::client
