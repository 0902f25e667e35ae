// The Connection's own events and its channels, without relays on the wire
// except the management endpoint that receives burn reports.
#include "kelvo/client/connection.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "connection_fixture.hpp"
#include "kelvo/test_support/http_server.hpp"
#include "kelvo/test_support/packet_copies.hpp"
#include "kelvo/test_support/packets.hpp"

namespace kelvo::client {
namespace {

using namespace std::chrono_literals;
using multipath::Clock;

using testing_connection::config;
using ConnectionTest = testing_connection::ConnectionFixture;

// The bring-up hands the connection over to the I/O loop whole.
static_assert(std::is_move_constructible_v<Connection> && std::is_move_assignable_v<Connection>);

// A frame and a path-down event are queued before either receiver is taken, so the first receiver
// of each gets what was queued. A second take of the same receiver gets one whose receive ends at
// once with nullopt.
TEST_F(ConnectionTest, EachReceiverIsHandedOutOnce) {
  Connection conn(config());
  // The second field is the sequence number that the receiver's frame is checked against below.
  ASSERT_TRUE(conn.inbound_frames.sender.try_send(core::InboundFrame{test_support::packet_of(core::Bytes{1}), 5, 2}));
  ASSERT_TRUE(conn.path_down_events.sender.try_send(7));

  auto inbound = take_inbound_receiver(conn);
  auto frame = runner.run(inbound.receive());
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->seq, 5u);
  EXPECT_EQ(runner.run(take_inbound_receiver(conn).receive()), std::nullopt);

  auto down = take_path_down_receiver(conn);
  EXPECT_EQ(runner.run(down.receive()), std::optional<std::uint8_t>(7));
  EXPECT_EQ(runner.run(take_path_down_receiver(conn).receive()), std::nullopt);
}

// ---- Inbound side -----------------------------------------------------------

TEST_F(ConnectionTest, RecomputationWaitsFiveWholeSeconds) {
  // The connection reads time through the lambda, which captures `now` by reference, so assigning
  // `now` moves its clock.
  Clock::time_point start{};
  Clock::time_point now = start;
  Connection conn(config(), [&] { return now; });
  auto& session = conn.session;
  new_path_params(session, 1);
  new_path_params(session, 2);
  // Two paths with no samples split the weight evenly: 0.5 each.
  ASSERT_DOUBLE_EQ(session.scheduler.weights.at(1), 0.5);
  // Path 1 measures 10 ms; path 2 has no samples and counts as 1000 ms.
  multipath::record_rtt(*multipath::path_stats_mut(session.path_monitor, 1), 10ms, 100);
  // A frame of no known path: nothing to deliver, only the clock matters.
  auto frame = [] { return core::InboundFrame{test_support::packet_of(core::Bytes{1, 2, 3}), 0, 9}; };

  // At 4900 ms the five-second interval has not passed, so frames change nothing: the reorder
  // timeout keeps its 200 ms and last_recompute stays at start.
  now = start + 4900ms;
  EXPECT_TRUE(on_inbound_frame(conn, frame()).empty());
  EXPECT_TRUE(on_inbound_frame(conn, frame()).empty());
  EXPECT_EQ(session.reorder.timeout, 200ms);
  EXPECT_DOUBLE_EQ(session.scheduler.weights.at(1), 0.5);
  EXPECT_EQ(conn.last_recompute, start);

  now = start + 5000ms;
  on_inbound_frame(conn, frame());
  // 1000 ms for the sampleless path 2, plus twice its 990 ms spread from path 1's 10 ms, plus 50
  // ms gives 3030 ms.
  EXPECT_EQ(session.reorder.timeout, 1000ms + 2 * 990ms + 50ms);
  // Inverse RTTs are 1/10 and 1/1000 per ms, so path 1 gets 0.1 / (0.1 + 0.001), about 0.990.
  EXPECT_NEAR(session.scheduler.weights.at(1), 0.1 / 0.101, 1e-9);
  EXPECT_EQ(conn.last_recompute, now);

  // The next one counts from there.
  multipath::record_rtt(*multipath::path_stats_mut(session.path_monitor, 2), 10ms, 100);
  // Only 4900 ms have passed since the recompute at 5000 ms, so path 2's new sample is not used
  // yet and the timeout stays 3030 ms. At 10000 ms both paths measure 10 ms and the timeout
  // becomes 60 ms.
  now = start + 9900ms;
  on_inbound_frame(conn, frame());
  EXPECT_EQ(session.reorder.timeout, 3030ms);
  now = start + 10000ms;
  on_inbound_frame(conn, frame());
  EXPECT_EQ(session.reorder.timeout, 10ms + 50ms);
}

TEST_F(ConnectionTest, ReorderTickDropsWhatDoesNotOpenWithoutALine) {
  Connection conn(config());
  // The server side is built from the connection's own key and ephemeral public key, so what it
  // seals opens on the client.
  core::SessionCrypto server(conn.session.crypto.key, conn.session.crypto.eph_public);
  auto sealed = [&](core::Bytes plain) { return core::seal_packet(server, plain).value(); };
  auto& reorder = conn.session.reorder;
  // Number 0 never came and its wait is over.
  reorder.buffer[1] = test_support::packet_of(core::Bytes(40, 0xab));
  reorder.buffer[2] = test_support::packet_of(sealed({0, 0, 0, 7, 'h', 'i'}));
  reorder.buffer[3] = test_support::packet_of(sealed({'a', 'b'}));
  reorder.buffer[4] = test_support::packet_of(sealed({0, 0, 0, 0}));
  // Moving the timer a second into the past makes the tick treat the wait as over and flush the
  // whole buffer.
  reorder.timer = Clock::now() - 1s;

  auto& packets = on_reorder_tick(conn);
  // Entry 1 is not sealed and fails to open. Entry 3 opens but is shorter than a four-byte stream
  // id. Both are dropped, leaving entries 2 and 4.
  ASSERT_EQ(packets.size(), 2u);
  // The first four plain bytes are the big-endian stream id: 0,0,0,7 is stream 7.
  EXPECT_EQ(packets[0].stream_id, 7u);
  EXPECT_EQ(test_support::bytes_of(packets[0].packet), (core::Bytes{'h', 'i'}));
  EXPECT_EQ(packets[1].stream_id, 0u);
  // Four zero bytes give stream 0 with an empty payload, which is still delivered.
  EXPECT_TRUE(packets[1].packet.empty());
  EXPECT_TRUE(reorder.buffer.empty());
  // Drops are silent: nothing from the client's own log targets is written.
  for (auto& line : logs.lines()) EXPECT_EQ(line.find(" kelvo_client::"), std::string::npos) << line;
}

// ---- Path events ------------------------------------------------------------

TEST_F(ConnectionTest, DeadAndAlivePaths) {
  Connection conn(config());
  new_path_params(conn.session, 3);
  new_path_params(conn.session, 4);
  auto [tx, rx] = make_channel<core::PacketBuffer>(runtime.workers(), 4);
  // Only path 3 gets a sender; path 4 has statistics only.
  conn.paths.emplace(3, std::move(tx));

  mark_path_dead(conn, 3);
  EXPECT_FALSE(conn.paths.contains(3));
  // Marking path 3 dead drops its sender, which closes the channel, so its receiver ends with
  // nullopt.
  EXPECT_EQ(runner.run(rx.receive()), std::nullopt);  // its task would end
  // Path 4 has no sender: only its statistics and the weights change.
  mark_path_dead(conn, 4);
  // Path 9 has neither.
  mark_path_dead(conn, 9);
  EXPECT_EQ(active_path_count(conn), 0u);
  EXPECT_TRUE(conn.session.scheduler.weights.empty());
  // Each call logs, even for the unknown path 9, and the count is the number of active paths after
  // the change.
  EXPECT_EQ(connection_lines(),
            (std::vector<std::string>{
                "INFO kelvo_client::connection: Path 3 marked dead, scheduler updated (1 active paths)",
                "INFO kelvo_client::connection: Path 4 marked dead, scheduler updated (0 active paths)",
                "INFO kelvo_client::connection: Path 9 marked dead, scheduler updated (0 active paths)",
            }));

  auto& stats = *multipath::path_stats_mut(conn.session.path_monitor, 4);
  stats.consecutive_failures = 3;
  // Marking alive clears the failure count. Path 4, as the only active path, gets the whole
  // weight. Path 9 is unknown and adds no log line.
  mark_path_alive(conn, 4);
  mark_path_alive(conn, 9);
  EXPECT_EQ(stats.consecutive_failures, 0u);
  EXPECT_EQ(active_path_count(conn), 1u);
  EXPECT_EQ(conn.session.scheduler.weights.size(), 1u);
  EXPECT_DOUBLE_EQ(conn.session.scheduler.weights.at(4), 1.0);
  EXPECT_EQ(connection_lines().size(), 3u);
}

// ---- Background connects and burn reports -------------------------------------

RelayEntry relay(std::string id, std::vector<MgmtEndpoint> mgmt = {}) {
  // A relay with no data endpoints, carrying only its management endpoints.
  return {std::move(id), "", {}, std::move(mgmt), std::nullopt};
}

TEST_F(ConnectionTest, BackgroundSuccessesTakeTheirPathsAndTheChannelIsLetGoOnceClosed) {
  Connection conn(config());
  new_path_params(conn.session, 1);
  // Path 1 starts dead and the weights are recomputed to match before the background result
  // arrives.
  multipath::path_stats_mut(conn.session.path_monitor, 1)->alive = false;
  multipath::update_weights(conn.session.scheduler, conn.session.path_monitor);
  auto [older, older_rx] = make_channel<core::PacketBuffer>(runtime.workers(), 4);
  conn.paths.emplace(1, std::move(older));

  auto [results, results_rx] = make_channel<PathConnectOutcome>(runtime.workers(), 2);
  conn.connect_results.emplace(std::move(results_rx));
  // An empty channel that is still open leaves connect_results in place.
  drain_background_connects(conn);  // nothing waiting yet
  EXPECT_TRUE(conn.connect_results);

  auto [newer, newer_rx] = make_channel<core::PacketBuffer>(runtime.workers(), 4);
  ASSERT_TRUE(results.try_send(PathConnectOutcome{relay("r1"), std::move(newer), 1}));
  { auto gone = std::move(results); }
  drain_background_connects(conn);

  EXPECT_FALSE(conn.connect_results);
  // The background sender replaces the older one, whose channel therefore closes.
  EXPECT_EQ(runner.run(older_rx.receive()), std::nullopt);  // the older path's task ends
  ASSERT_TRUE(conn.paths.contains(1));
  ASSERT_TRUE(runner.run(conn.paths.at(1).send(test_support::packet_of(core::Bytes{9}))));
  EXPECT_EQ(test_support::bytes_of(runner.run(newer_rx.receive())), std::optional<core::Bytes>(core::Bytes{9}));
  auto& stats = *multipath::path_stats_mut(conn.session.path_monitor, 1);
  EXPECT_TRUE(stats.alive);
  // The drain records a single 50 ms sample, marks path 1 alive and gives it the whole weight.
  EXPECT_EQ(stats.sample_count, 1u);
  EXPECT_EQ(multipath::mean_rtt(stats), 50ms);
  EXPECT_DOUBLE_EQ(conn.session.scheduler.weights.at(1), 1.0);
  EXPECT_EQ(connection_lines(),
            std::vector<std::string>{"INFO kelvo_client::connection: Path 1 connected (background), relay r1"});
}

struct BurnReportTest : ConnectionTest {
  test_support::TestCert cert = test_support::make_cert();
  // Every request gets the same counted reply; the management endpoint below is pinned to this
  // certificate's hash.
  test_support::HttpServer backend{cert, [](const test_support::HttpRequest&) {
                                     return test_support::reply("200 OK",
                                                                R"({"counted":true,"burn_count":3,"retired":false})");
                                   }};
  MgmtEndpoint mgmt{asio::ip::make_address("127.0.0.1"), backend.port(), std::nullopt, cert.sha256_hex};
};

TEST_F(BurnReportTest, BackgroundFailuresAreReportedOnlyWithAToken) {
  // r2 has no management endpoint of its own, yet its report goes out through r1's, which is on
  // the same relay list.
  for (std::string token : {"", "tok"}) {
    Connection conn(config(token));
    conn.relays = {relay("r1", {mgmt}), relay("r2")};
    auto [results, results_rx] = make_channel<PathConnectOutcome>(runtime.workers(), 2);
    conn.connect_results.emplace(std::move(results_rx));
    ASSERT_TRUE(results.try_send(PathConnectOutcome{relay("r2"), std::string("relay r2: all 1 endpoints failed"), 1}));
    drain_background_connects(conn);
    // The results sender is still held, so the channel stays open after the drain.
    EXPECT_TRUE(conn.connect_results);  // a connect task is still running
  }
  ASSERT_TRUE(
      wait_for_line("INFO kelvo_client::connection: burn-report sent relay_id=\"r2\" counted=true "
                    "burn_count=3 retired=false"));
  auto record = backend.record().snapshot();
  // Only the run with token "tok" reports; the empty token sends nothing.
  ASSERT_EQ(record.requests.size(), 1u);
  EXPECT_EQ(record.requests[0].target, "/v2/relays/burn-report");
  EXPECT_EQ(record.requests[0].body, R"({"token":"tok","relay_id":"r2","reason":"relay r2: all 1 endpoints failed"})");
  auto warn =
      "WARN kelvo_client::connection: Path 1 failed to connect to relay r2 (background): relay r2: all 1 "
      "endpoints failed";
  auto lines = connection_lines();
  // The failure warning is logged on both runs, whatever the token.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), warn), 2);
}

TEST_F(BurnReportTest, ReportsShareOneClientAndNeedAManagementEndpoint) {
  // No relay here has a management endpoint, so the client cannot be built and the report is
  // skipped with a debug line.
  spawn_burn_reports("tok", {relay("r1"), relay("r2")}, {{relay("r1"), "down"}});
  spawn_burn_reports("tok", {relay("r1"), relay("r2", {mgmt})}, {{relay("r1"), "a"}, {relay("r2"), "b"}});
  spawn_burn_reports("", {relay("r1", {mgmt})}, {{relay("r1"), "c"}});
  spawn_burn_reports("tok", {relay("r1", {mgmt})}, {});
  // Only the second call reaches the backend. The empty token and the empty failure list send
  // nothing.
  ASSERT_TRUE(backend.record().wait_until([](const auto& r) { return r.requests.size() == 2; }));
  ASSERT_TRUE(
      wait_for_line("INFO kelvo_client::connection: burn-report sent relay_id=\"r2\" counted=true "
                    "burn_count=3 retired=false"));
  ASSERT_TRUE(
      wait_for_line("INFO kelvo_client::connection: burn-report sent relay_id=\"r1\" counted=true "
                    "burn_count=3 retired=false"));
  std::vector<std::string> bodies;
  for (auto& request : backend.record().snapshot().requests) bodies.push_back(request.body);
  // The two reports run concurrently, so their order of arrival is not fixed.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{R"({"token":"tok","relay_id":"r1","reason":"a"})",
                                              R"({"token":"tok","relay_id":"r2","reason":"b"})"}));
  auto lines = connection_lines();
  EXPECT_EQ(lines.front(),
            "DEBUG kelvo_client::connection: burn-report skipped: BackendClient init failed: "
            "BackendClient: no relay in the supplied list has any mgmt endpoint");
  // The skip line and the two sent lines; the calls that send nothing log nothing.
  EXPECT_EQ(lines.size(), 3u);
}

}  // namespace
}  // namespace kelvo::client
