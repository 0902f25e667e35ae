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
#include "kelvo/test_support/log_capture.hpp"

namespace kelvo::client {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint32_t MAX_ATTEMPT = std::numeric_limits<std::uint32_t>::max();

RelayEntry relay(std::string id) { return {std::move(id), "", {}, {}, std::nullopt}; }

// Relays that take a path back only when the test lets them.
class FakeRelays {
 public:
  explicit FakeRelays(Runtime& runtime) : runtime_(runtime) {}

  Instant clock = Instant{} + 1h;

  void reachable(std::uint8_t path_id, bool yes = true) {
    std::lock_guard lock(mutex_);
    if (yes) {
      reachable_.insert(path_id);
    } else {
      reachable_.erase(path_id);
    }
  }
  std::vector<std::uint8_t> tried() {
    std::lock_guard lock(mutex_);
    return tried_;
  }

  ReconnectDriver driver() {
    return {[this] { return clock; },
            [this](Connection& conn, const RelayEntry&, std::uint8_t path_id) { return reconnect(this, conn, path_id); }};
  }

 private:
  static asio::awaitable<void> reconnect(FakeRelays* self, Connection& conn, std::uint8_t path_id) {
    bool ok = false;
    {
      std::lock_guard lock(self->mutex_);
      self->tried_.push_back(path_id);
      ok = self->reachable_.count(path_id) != 0;
    }
    if (!ok) throw Error("connection refused");
    (void)new_path_params(conn.session, path_id);
    auto [sender, receiver] = make_channel<core::Bytes>(self->runtime_.workers(), 16);
    conn.paths.insert_or_assign(path_id, std::move(sender));
    std::lock_guard lock(self->mutex_);
    self->frames_.push_back(std::move(receiver));
    co_return;
  }

  Runtime& runtime_;
  std::mutex mutex_;
  std::set<std::uint8_t> reachable_;
  std::vector<std::uint8_t> tried_;
  std::vector<Receiver<core::Bytes>> frames_;
};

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

  bool tick() { return runtime.block_on(on_reconnect_tick(conn, state, relays.driver())); }

  std::vector<std::string> lines_with(std::string_view part) {
    std::vector<std::string> out;
    for (auto& line : logs.lines())
      if (line.find(part) != std::string::npos) out.push_back(line);
    return out;
  }
};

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
  EXPECT_FALSE(tick());
  EXPECT_THAT(relays.tried(), ElementsAre(0));
  EXPECT_EQ(state.failures, 4u);
}

TEST_F(ReconnectTest, OneSuccessOfThreeClearsTheCountAndTheOthersBackOffOnTheirOwn) {
  state.failures = 4;
  state.schedule = {{0, {relays.clock, 1}}, {1, {relays.clock, 3}}, {2, {relays.clock - 5s, 6}}};
  relays.reachable(1);
  EXPECT_FALSE(tick());
  EXPECT_EQ(state.failures, 0u);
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
  EXPECT_EQ(state.schedule.at(2), (ReconnectEntry{relays.clock + 8s, 5}));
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
  EXPECT_FALSE(tick());
  EXPECT_EQ(state.failures, 8u);

  relays.reachable(1, false);
  on_path_down(conn, state, 1, relays.clock);
  relays.clock += 1s;
  EXPECT_TRUE(tick());
  EXPECT_EQ(state.failures, 0u);
  EXPECT_THAT(lines_with("escalating"),
              ElementsAre("WARN kelvo_client::wg_mode: WG-mode: all paths down, escalating to reset_session failures=9"));
}

TEST_F(ReconnectTest, AResetThatBringsNothingBackKeepsRetryingEveryPath) {
  SessionId old_id = conn.session.session_id;
  state.failures = RESET_FAILED_TICKS - 1;
  state.schedule[0] = {relays.clock, 3};
  EXPECT_TRUE(tick());

  // Every path known to the run, each due one second after the reset.
  EXPECT_NE(conn.session.session_id, old_id);
  EXPECT_EQ(state.failures, 0u);
  EXPECT_EQ(state.schedule, (std::map<std::uint8_t, ReconnectEntry>{{0, {relays.clock + 1s, 1}},
                                                                    {1, {relays.clock + 1s, 1}},
                                                                    {2, {relays.clock + 1s, 1}}}));
  auto lines = lines_with("kelvo_client::connection");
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

TEST_F(ReconnectTest, AResetReplacesTheChannelsAndRetriesOnlyThePathsThatFailed) {
  auto old_down = conn.path_down_events.sender;
  relays.reachable(0);
  relays.reachable(2);
  std::vector<std::uint8_t> failed = runtime.block_on(reset_session(conn, relays.driver().reconnect));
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
