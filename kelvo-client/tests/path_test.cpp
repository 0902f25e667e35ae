// Paths against a real relay on loopback: secure WebSocket with a
// self-signed certificate whose digest is the pin.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "connection_fixture.hpp"
#include "kelvo/client/handshake.hpp"
#include "kelvo/test_support/http_server.hpp"
#include "kelvo/test_support/packets.hpp"
#include "kelvo/test_support/wss_relay.hpp"

namespace kelvo::client {
namespace {

using namespace std::chrono_literals;
using test_support::RelayMessage;
using test_support::WssRelayServer;
using testing_connection::config;

// A loopback endpoint; the fields go in order address, port, transport, SNI, an unset option, and
// the pin that the relay's certificate digest must match.
Endpoint endpoint(std::uint16_t port, std::string pin, EndpointTransport transport = EndpointTransport::Wss,
                  std::optional<std::string> sni = std::nullopt) {
  return {asio::ip::make_address("127.0.0.1"), port, transport, std::move(sni), std::nullopt, std::move(pin)};
}

// Relay id "r1" is what every connect error below starts with.
RelayEntry relay_of(std::vector<Endpoint> endpoints) { return {"r1", "", std::move(endpoints), {}, std::nullopt}; }

// A data frame as the relay sends it: session id, seq, path id, body.
std::string frame(std::uint32_t seq, std::uint8_t path_id, std::string body) {
  std::string out(16, 's');
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(seq >> shift));
  out.push_back(static_cast<char>(path_id));
  return out + body;
}

core::Bytes bytes(std::string_view text) { return core::Bytes(text.begin(), text.end()); }
// packet wraps the text in the packet buffer type that a path sender takes.
core::PacketBuffer packet(std::string_view text) { return test_support::packet_of(bytes(text)); }

// The text one refused Wss endpoint adds to a connect error.
std::string refused_text(std::uint16_t port) {
  return fmt::format("Wss 127.0.0.1:{} -> WSS connect failed: connection failed: Connection refused (os error 111)",
                     port);
}

// Runs each path on the fixture's runner loop and checks both what the relay records and what the
// client reports.
class PathTest : public testing_connection::ConnectionFixture {
 protected:
  test_support::TestCert cert = test_support::make_cert();
  // Frames from every path arrive on inbound; down carries the id of each path that has ended. The
  // capacities are 16 and 4 unless a test replaces them.
  ChannelEnds<core::InboundFrame> inbound = ends<core::InboundFrame>(16);
  ChannelEnds<std::uint8_t> down = ends<std::uint8_t>(4);

  // The next inbound frame, taken apart on the runner's loop: its buffer
  // belongs to the path's pool, which lives on that loop alone.
  struct Received {
    std::uint32_t seq = 0;
    std::uint8_t path_id = 0;
    std::vector<std::uint8_t> payload;
  };
  // Returns nullopt once every sender of the inbound channel is gone.
  std::optional<Received> receive_frame() {
    return runner.run([this]() -> asio::awaitable<std::optional<Received>> {
      auto frame = co_await inbound.receiver.receive();
      if (!frame) co_return std::nullopt;
      co_return Received{frame->seq, frame->path_id, test_support::bytes_of(frame->payload)};
    }());
  }

  // connect_path on the runner's loop, where the channel ends are copied.
  asio::awaitable<PathSender> connect_on_loop(RelayEntry relay, std::uint8_t path_id) {
    // "hs" is the handshake text; the relay must record it as the path's first binary message.
    co_return co_await connect_path(relay, path_id, "hs", inbound.sender, down.sender);
  }

  // connect_path's failure text.
  std::string connect_error(const RelayEntry& relay) { return error_of(connect_on_loop(relay, 3)); }

  test_support::LoopHeld<PathSender> connect(WssRelayServer& relay, std::uint8_t path_id = 3) {
    // The sender is held on the runner's loop; the wait checks that the relay saw exactly one
    // connection before the test goes on.
    auto sender = runner.hold(runner.run(connect_on_loop(relay_of({endpoint(relay.port(), cert.sha256_hex)}), path_id)));
    EXPECT_TRUE(relay.record().wait_until([](const auto& r) { return r.connections.size() == 1; }));
    return sender;
  }

  // The path ids reported down until the channel closed; the test's own
  // senders go first, so only the path tasks' copies keep it open.
  std::vector<std::uint8_t> reported_down() {
    // The senders are cleared on the loop itself, since the channel ends belong to it.
    test_support::on_loop(runner.loop(), [this] {
      inbound.sender = {};
      down.sender = {};
    });
    std::vector<std::uint8_t> ids;
    while (auto id = runner.run(down.receiver.receive())) ids.push_back(*id);
    return ids;
  }
};

TEST_F(PathTest, ConnectFailuresNameEveryEndpoint) {
  WssRelayServer relay(cert);
  auto port = relay.port();
  auto refused = test_support::closed_loopback_port();
  std::string other_pin = test_support::make_cert().sha256_hex;
  struct Case {
    std::vector<Endpoint> endpoints;
    std::string error;
  };
  // GRPC endpoints are skipped before connecting, so a relay with only those has nothing to try,
  // and a mixed list counts only its one Wss endpoint. A pin must be exactly 64 hex characters;
  // the 'z' bytes fail at offset 0.
  const Case cases[] = {
      {{endpoint(port, cert.sha256_hex, EndpointTransport::Grpc),
        endpoint(port, cert.sha256_hex, EndpointTransport::Grpc)},
       "relay r1 has no endpoints with supported transports (Wss)"},
      {{endpoint(port, "abc")},
       fmt::format("relay r1: all 1 endpoints failed; errors: Wss 127.0.0.1:{} -> invalid cert_hash: invalid TLS "
                   "config: expected 64 hex chars, got 3",
                   port)},
      {{endpoint(port, std::string(20, 'z') + std::string(44, '0'))},
       fmt::format("relay r1: all 1 endpoints failed; errors: Wss 127.0.0.1:{} -> invalid cert_hash: invalid TLS "
                   "config: invalid hex byte at offset 0",
                   port)},
      {{endpoint(refused, cert.sha256_hex, EndpointTransport::Grpc), endpoint(refused, cert.sha256_hex)},
       "relay r1: all 1 endpoints failed; errors: " + refused_text(refused)},
  };
  for (const auto& c : cases) EXPECT_EQ(connect_error(relay_of(c.endpoints)), c.error);
  // A relay id from the backend is outside text: it cannot break the line
  // it is shown in, nor make it endless.
  RelayEntry hostile = relay_of({endpoint(refused, cert.sha256_hex)});
  // The id has 706 bytes. The error keeps 511 of them, the six leading ones plus 505 'x', and
  // reports the other 195 as cut; the newline and escape byte are written as escape sequences.
  hostile.id = "r\n\x1b[31m" + std::string(700, 'x');
  EXPECT_EQ(connect_error(hostile), "relay r\\n\\u{1b}[31m" + std::string(505, 'x') + "... (195 bytes cut): all 1 "
                                    "endpoints failed; errors: " + refused_text(refused));
  // Nothing above reached the relay: the first connection it sees is this one.
  connect(relay);
  // One accepted connection proves that none of the failing cases above opened a TCP connection to
  // this relay.
  EXPECT_EQ(relay.record().snapshot().accepted, 1);

  // A certificate that is not the pinned one is refused in the handshake.
  std::string mismatch = connect_error(relay_of({endpoint(port, other_pin)}));
  std::string prefix = fmt::format(
      "relay r1: all 1 endpoints failed; errors: Wss 127.0.0.1:{} -> WSS connect failed: TLS error: ", port);
  // rfind with start 0 equal to 0 means the error begins with the prefix; the TLS detail after it
  // is only searched for.
  EXPECT_EQ(mismatch.rfind(prefix, 0), 0u) << mismatch;
  EXPECT_NE(mismatch.find("certificate does not match pinned hash"), std::string::npos) << mismatch;
}

TEST_F(PathTest, RefusingAndSilentEndpointsFailTogetherAfterOneTimeout) {
  test_support::WssRelayOptions options;
  options.silent = true;
  WssRelayServer silent(cert, options);
  auto refused = test_support::closed_loopback_port();
  auto started = std::chrono::steady_clock::now();
  // One endpoint refuses at once and the other accepts but never answers, so the connect can only
  // fail when the timeout expires.
  auto error = connect_error(relay_of({endpoint(refused, cert.sha256_hex), endpoint(silent.port(), cert.sha256_hex)}));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(error, fmt::format("relay r1: all 2 endpoints failed; errors: {} | Wss 127.0.0.1:{} -> timeout 8000ms",
                               refused_text(refused), silent.port()));
  // The lower bound has 100ms slack below the 8000ms in the error text, showing the wait was not
  // cut short.
  EXPECT_GE(took, 7900ms);
  // The silent relay did accept TCP, so its failure is the timeout and not a refusal.
  EXPECT_EQ(silent.record().snapshot().accepted, 1);
}

TEST_F(PathTest, OneOfThreeConnectedEndpointsCarriesThePath) {
  WssRelayServer a(cert), b(cert), c(cert);
  WssRelayServer* relays[] = {&a, &b, &c};
  std::vector<Endpoint> endpoints;
  // Each endpoint gets an SNI naming its own port, so the log line below shows which relay won.
  for (auto* r : relays)
    endpoints.push_back(
        endpoint(r->port(), cert.sha256_hex, EndpointTransport::Wss, "sni-" + std::to_string(r->port())));
  auto sender = runner.hold(runner.run(connect_on_loop(relay_of(endpoints), 3)));

  WssRelayServer* chosen = nullptr;
  int chosen_count = 0;
  for (auto* r : relays) {
    // The chosen one gets the handshake; the others are dropped without a
    // closing handshake.
    ASSERT_TRUE(r->record().wait_until([](const auto& rec) {
      // Wait until each relay either saw its connection end or received a message, as the loser
      // and winner do respectively.
      return rec.connections.size() == 1 && (rec.connections[0].ended || !rec.connections[0].binary.empty());
    }));
    auto rec = r->record().snapshot();
    EXPECT_FALSE(rec.connections[0].close_received);
    if (rec.connections[0].ended) {
      EXPECT_TRUE(rec.connections[0].binary.empty());
    } else {
      EXPECT_EQ(rec.connections[0].binary, std::vector<std::string>{"hs"});
      chosen = r;
      ++chosen_count;
    }
  }
  // Exactly one of the three endpoints carries the path, even though all three connected.
  ASSERT_EQ(chosen_count, 1);
  EXPECT_TRUE(wait_for_line(fmt::format(
      "INFO kelvo_client::connection: relay r1: chose endpoint Wss 127.0.0.1:{0} sni=Some(\"sni-{0}\") (dropped 2 "
      "other successes)",
      chosen->port())));
}

TEST_F(PathTest, FramesTravelBothWays) {
  test_support::WssRelayOptions options;
  // With echo off, the relay sends only what the test tells it to.
  options.echo = false;
  WssRelayServer relay(cert, options);
  auto sender = connect(relay);
  // 20 bytes is one short of the 21-byte header, so this frame is dropped and the next one is the
  // first received.
  relay.send(0, {RelayMessage::Kind::Binary, frame(1, 3, "").substr(0, 20)});
  relay.send(0, {RelayMessage::Kind::Binary, frame(0x01020304, 7, "")});
  relay.send(0, {RelayMessage::Kind::Binary, frame(5, 3, "abcd")});

  auto first = receive_frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->seq, 0x01020304u);
  EXPECT_EQ(first->path_id, 7);  // the frame's own path id
  EXPECT_TRUE(first->payload.empty());
  auto second = receive_frame();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->seq, 5u);
  EXPECT_EQ(second->path_id, 3);
  EXPECT_EQ(second->payload, bytes("abcd"));

  // The uplink packet reaches the relay as one binary message after the handshake, unchanged.
  ASSERT_TRUE(runner.run(sender->send(packet("uplink"))));
  ASSERT_TRUE(relay.record().wait_until([](const auto& r) {
    return r.connections[0].binary == std::vector<std::string>{"hs", "uplink"};
  }));
}

TEST_F(PathTest, FullInboundChannelHoldsTheRelayBackAndAGoneOneDropsFrames) {
  // A channel of one frame, so the second echo already has to wait.
  inbound = ends<core::InboundFrame>(1);
  WssRelayServer relay(cert);  // echoes
  auto sender = connect(relay);
  // The echoes fill the channel and then hold the path task, uplink and all.
  for (std::uint32_t seq = 1; seq <= 4; ++seq) ASSERT_TRUE(runner.run(sender->send(packet(frame(seq, 3, "x")))));
  // Gives the echoes time to arrive and fill the channel before anything is read.
  std::this_thread::sleep_for(200ms);
  for (std::uint32_t seq = 1; seq <= 4; ++seq) {
    auto got = receive_frame();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->seq, seq);
  }
  // Five messages: the handshake plus the four sends, all of which got through while the channel
  // was full.
  ASSERT_TRUE(relay.record().wait_until([](const auto& r) { return r.connections[0].binary.size() == 5; }));
  // Nobody reads frames any more; the path goes on all the same.
  test_support::on_loop(runner.loop(), [this] { inbound.receiver = ends<core::InboundFrame>(1).receiver; });
  for (std::uint32_t seq = 5; seq <= 8; ++seq) ASSERT_TRUE(runner.run(sender->send(packet(frame(seq, 3, "x")))));
  ASSERT_TRUE(relay.record().wait_until([](const auto& r) { return r.connections[0].binary.size() == 9; }));
  // The path keeps running and its sends still reach the relay (9 messages), yet no path-down id
  // was reported and the relay's connection has not ended.
  EXPECT_EQ(test_support::on_loop(runner.loop(),
                                  [this] {
                                    std::optional<std::uint8_t> id;
                                    return down.receiver.try_receive(id);
                                  }),
            Receiver<std::uint8_t>::Poll::Empty);
  EXPECT_FALSE(relay.record().snapshot().connections[0].ended);
}

TEST_F(PathTest, DroppingTheSenderClosesThePath) {
  WssRelayServer relay(cert);
  { auto sender = connect(relay); }
  ASSERT_TRUE(relay.record().wait_until([](const auto& r) { return r.connections[0].close_received; }));
  EXPECT_EQ(reported_down(), std::vector<std::uint8_t>{3});
  EXPECT_TRUE(wait_for_line("DEBUG kelvo_client::connection: Path 3 writer closed, closing transport"));
}

// A relay that holds the connection open after its Close, without a word
// more, ends the path all the same.
TEST_F(PathTest, RelayEndingThePathIsReportedOnce) {
  // Counts the rounds; each round passes the new count to wait_for_line for its own warning line.
  long ended = 0;
  for (auto how : {RelayMessage::Kind::Close, RelayMessage::Kind::Drop, RelayMessage::Kind::CloseAndHold}) {
    SCOPED_TRACE(static_cast<int>(how));
    // reported_down cleared the senders in the last round, so every round needs fresh channels.
    inbound = ends<core::InboundFrame>(16);
    down = ends<std::uint8_t>(4);
    test_support::WssRelayOptions options;
    // In the CloseAndHold round the relay stops reading, so the path must end on its own side.
    options.deaf = how == RelayMessage::Kind::CloseAndHold;
    WssRelayServer relay(cert, options);
    auto sender = connect(relay);
    relay.send(0, {how, ""});
    EXPECT_EQ(reported_down(), std::vector<std::uint8_t>{3});
    EXPECT_TRUE(wait_for_line("WARN kelvo_client::connection: Path 3 recv failed, disconnecting", ++ended));
    // Once the path is reported down, a later send fails.
    EXPECT_FALSE(runner.run(sender->send(packet("late"))));
  }
}

TEST_F(PathTest, ConnectTasksReportTheirOutcome) {
  WssRelayServer relay(cert);
  // Room for both outcomes, so neither task waits to report.
  auto results = ends<PathConnectOutcome>(2);
  auto good = relay_of({endpoint(relay.port(), cert.sha256_hex)});
  auto grpc_only = relay_of({endpoint(relay.port(), cert.sha256_hex, EndpointTransport::Grpc)});
  grpc_only.id = "r2";
  test_support::on_loop(runner.loop(), [&] {
    asio::co_spawn(runner.loop(), connect_relay_task(good, 1, "hs", inbound.sender, down.sender, results.sender),
                   asio::detached);
    asio::co_spawn(runner.loop(), connect_relay_task(grpc_only, 2, "hs", inbound.sender, down.sender, results.sender),
                   asio::detached);
    // Drops the test's own sender so the loop below ends once both tasks have reported.
    results.sender = {};
  });
  std::map<std::uint8_t, PathConnectOutcome> outcomes;
  while (auto outcome = runner.run(results.receiver.receive())) outcomes.emplace(outcome->path_id, std::move(*outcome));
  // The successful PathSender must be held on the runner's loop before the outcomes go out of
  // scope.
  auto held = runner.hold(std::move(outcomes.at(1).result));
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes.at(1).relay, good);
  ASSERT_TRUE(std::holds_alternative<PathSender>(*held));
  EXPECT_EQ(outcomes.at(2).relay, grpc_only);
  EXPECT_EQ(std::get<std::string>(outcomes.at(2).result), "relay r2 has no endpoints with supported transports (Wss)");
  // Only the good relay reached the server: one connection carrying just the handshake.
  ASSERT_TRUE(relay.record().wait_until(
      [](const auto& r) { return r.connections.size() == 1 && r.connections[0].binary.size() == 1; }));
}

TEST_F(PathTest, BackgroundSuccessReplacesTheOlderPath) {
  WssRelayServer relay(cert);
  auto entry = relay_of({endpoint(relay.port(), cert.sha256_hex)});
  auto held = runner.hold(Connection(config()));
  Connection& conn = *held;
  auto path_down = runner.hold(take_path_down_receiver(conn));
  // Path 2 starts out connected with handshake "first"; the background task then connects it again
  // with "second".
  conn.paths.insert_or_assign(
      2, runner.run(connect_path(entry, 2, "first", conn.inbound_frames.sender, conn.path_down_events.sender)));
  auto results = ends<PathConnectOutcome>(1);
  // connect_results holds the background channel; the loop below drains it until
  // drain_background_connects resets it, which shows the result was taken in.
  conn.connect_results.emplace(std::move(results.receiver));
  asio::co_spawn(runner.loop(),
                 connect_relay_task(entry, 2, "second", conn.inbound_frames.sender, conn.path_down_events.sender,
                                    std::move(results.sender)),
                 asio::detached);
  auto deadline = std::chrono::steady_clock::now() + test_support::WAIT_LIMIT;
  bool waiting = true;
  while (waiting && std::chrono::steady_clock::now() < deadline) {
    waiting = test_support::on_loop(runner.loop(), [&] {
      drain_background_connects(conn);
      return conn.connect_results.has_value();
    });
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(waiting);

  // The older path 2 is closed when replaced, and its end is reported down.
  EXPECT_EQ(runner.run(path_down->receive()), std::optional<std::uint8_t>(2));
  EXPECT_TRUE(wait_for_line("DEBUG kelvo_client::connection: Path 2 writer closed, closing transport"));
  ASSERT_TRUE(runner.run(conn.paths.at(2).send(packet("to the newer"))));
  // The relay saw the older connection closed and the newer one receive "second" and then the
  // packet sent through paths.at(2).
  ASSERT_TRUE(relay.record().wait_until([](const auto& r) {
    return r.connections.size() == 2 && r.connections[0].close_received &&
           r.connections[1].binary == std::vector<std::string>{"second", "to the newer"};
  }));
}

TEST_F(PathTest, FailedReconnectLeavesThePathOutAndASuccessReplacesItsSender) {
  WssRelayServer relay(cert);
  auto held = runner.hold(Connection(config()));
  Connection& conn = *held;
  // Params for paths 0 and 1 go into the session first; path 1's sender is a plain channel so the
  // test can watch it.
  new_path_params(conn.session, 0);
  new_path_params(conn.session, 1);
  auto older = ends<core::PacketBuffer>(4);
  conn.paths.emplace(1, std::move(older.sender));

  auto refused = test_support::closed_loopback_port();
  EXPECT_EQ(error_of(reconnect_path(conn, relay_of({endpoint(refused, cert.sha256_hex)}), 1)),
            "relay r1: all 1 endpoints failed; errors: " + refused_text(refused));
  std::optional<core::PacketBuffer> nothing;
  // After the failed reconnect the old sender is still in paths and untouched, yet path 1 is no
  // longer counted as active nor given a scheduler weight.
  EXPECT_EQ(older.receiver.try_receive(nothing), Receiver<core::PacketBuffer>::Poll::Empty);  // still in `paths`
  EXPECT_EQ(active_path_count(conn), 1u);
  EXPECT_EQ(conn.session.scheduler.weights.size(), 1u);
  EXPECT_FALSE(conn.session.scheduler.weights.contains(1));

  runner.run(reconnect_path(conn, relay_of({endpoint(relay.port(), cert.sha256_hex)}), 1));
  // After a successful reconnect the old channel's sender is gone, so its receiver gives nullopt.
  EXPECT_EQ(runner.run(older.receiver.receive()), std::nullopt);
  EXPECT_EQ(active_path_count(conn), 2u);
  // The successful reconnect leaves one sample in path 1's statistics.
  EXPECT_EQ(multipath::path_stats_mut(conn.session.path_monitor, 1)->sample_count, 1u);
  ASSERT_TRUE(relay.record().wait_until(
      [](const auto& r) { return r.connections.size() == 1 && r.connections[0].binary.size() == 1; }));
  auto handshake = relay.record().snapshot().connections[0].binary[0];
  // The new connection's handshake names path 1.
  EXPECT_NE(handshake.find("\"path_id\":1,"), std::string::npos) << handshake;
}

}  // namespace
}  // namespace kelvo::client
