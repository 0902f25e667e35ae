// The WebSocket transport against a real relay on loopback.
#include "kelvo/transport/websocket.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kelvo/test_support/async.hpp"
#include "kelvo/test_support/packets.hpp"
#include "kelvo/test_support/wss_relay.hpp"

namespace kelvo::transport {
namespace {

using test_support::AsyncRunner;
using test_support::RelayMessage;
using test_support::WssRelayOptions;
using Bytes = std::vector<std::uint8_t>;

SocketAddr v4(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// Copies the characters of s as bytes, for comparing with received messages.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class WebSocketTest : public ::testing::Test {
 protected:
  test_support::TestCert cert = test_support::make_cert();
  AsyncRunner runner;

  // A pin of the test certificate's own digest, so connections to a relay using `cert` succeed.
  SharedTlsConfig pinned() { return build_pinned_tls_config(cert.sha256); }

  // The display text of what connect_wss threw, or "connected".
  std::string try_connect(SocketAddr addr, std::string host, SharedTlsConfig tls,
                          std::optional<std::string> front = std::nullopt) {
    return runner.run([&]() -> asio::awaitable<std::string> {
      try {
        auto t = co_await connect_wss(addr, host, tls, front);
        co_return "connected";
      } catch (const TransportError& e) {
        co_return e.message();
      }
    }());
  }
};

TEST_F(WebSocketTest, UpgradeRequestCarriesTheHostTextAndHeadersInOrder) {
  test_support::WssRelayServer relay(cert);
  // Two connections, the second with a front name, so the two requests and hellos can be compared.
  ASSERT_EQ(try_connect(v4(relay.port()), "relay.example", pinned()), "connected");
  ASSERT_EQ(try_connect(v4(relay.port()), "relay.example", pinned(), "front.example"), "connected");
  ASSERT_TRUE(relay.record().wait_until([](const auto& r) { return r.requests.size() == 2; }));
  auto record = relay.record().snapshot();
  for (const auto& req : record.requests) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.target, "/kelvo-relay/");
    EXPECT_EQ(req.version, 11u);
    // Exactly five headers: the first four are fixed in name, value and order, and the key comes
    // last.
    ASSERT_EQ(req.headers.size(), 5u);
    std::vector<std::pair<std::string, std::string>> fixed(req.headers.begin(), req.headers.begin() + 4);
    EXPECT_EQ(fixed, (std::vector<std::pair<std::string, std::string>>{{"Host", "relay.example"},
                                                                        {"Connection", "Upgrade"},
                                                                        {"Upgrade", "websocket"},
                                                                        {"Sec-WebSocket-Version", "13"}}));
    EXPECT_EQ(req.headers[4].first, "Sec-WebSocket-Key");
    // 4 * ((16 + 2) / 3) = 24 characters, as upgrade_key's base64 sizes its output.
    EXPECT_EQ(req.headers[4].second.size(), 24u);  // 16 bytes in base64
  }
  // The two keys differ, so the nonce is not reused between connections.
  EXPECT_NE(record.requests[0].headers[4].second, record.requests[1].headers[4].second);
  // The front name changes the TLS server name only.
  EXPECT_EQ(record.hellos[0].server_name, "relay.example");
  EXPECT_EQ(record.hellos[1].server_name, "front.example");
  // Only http/1.1 is offered, as the pinned configuration sets.
  EXPECT_EQ(record.hellos[0].alpn, std::vector<std::string>{"http/1.1"});
}

TEST_F(WebSocketTest, Ipv6HostIsBracketedInTheUri) {
  test_support::WssRelayServer relay(cert, {}, true);
  ASSERT_EQ(try_connect({asio::ip::make_address("::1"), relay.port()}, "::1", pinned()), "connected");
  ASSERT_TRUE(relay.record().wait_until([](const auto& r) { return r.requests.size() == 1; }));
  auto record = relay.record().snapshot();
  // The Host header puts an IPv6 address in brackets, and, as for an address in the TLS tests, no
  // server name is sent.
  EXPECT_EQ(record.requests[0].headers[0], (std::pair<std::string, std::string>{"Host", "[::1]"}));
  EXPECT_EQ(record.hellos[0].server_name, "");
}

TEST_F(WebSocketTest, ConnectFailuresCarryTheirKind) {
  test_support::WssRelayServer relay(cert);
  // Binding port 0 and closing the acceptor again yields a loopback port with no listener.
  std::uint16_t closed_port = [] {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }();
  CertHash wrong = cert.sha256;
  // One flipped bit in the digest is enough to refuse the relay's certificate.
  wrong[9] ^= 0x80;
  struct Case {
    SocketAddr addr;
    std::string host;
    std::optional<std::string> front;
    SharedTlsConfig tls;
    std::string shown;
  };
  // A bad host is refused at TLS setup when it is also the server name; with a valid front name it
  // gets through TLS and is refused only when the request URI is built from it.
  const Case cases[] = {
      {v4(closed_port), "localhost", {}, pinned(), "connection failed: Connection refused (os error 111)"},
      {v4(relay.port()), "bad host", {}, pinned(), "TLS error: invalid dns name"},
      {v4(relay.port()), "localhost", "bad front", pinned(), "TLS error: invalid dns name"},
      {v4(relay.port()), "localhost", {}, build_pinned_tls_config(wrong),
       "TLS error: certificate verify failed (SSL routines): certificate does not match pinned hash"},
      {v4(relay.port()), "bad host", "localhost", pinned(),
       fmt::format("WebSocket error: build ws request: invalid URI `wss://bad host:{}/kelvo-relay/`", relay.port())},
  };
  for (const auto& c : cases) EXPECT_EQ(try_connect(c.addr, c.host, c.tls, c.front), c.shown) << c.host;
}

TEST_F(WebSocketTest, BadUpgradeAnswersAreRefused) {
  struct Case {
    WssRelayOptions::Upgrade answer;
    std::string shown;
  };
  // Each relay answers the upgrade wrongly in one way; the shown text is the error that
  // check_upgrade_answer or the HTTP reading returns for it.
  const Case cases[] = {
      {WssRelayOptions::Upgrade::NotFound, "WebSocket error: The WebSocket handshake was declined by the remote peer"},
      {WssRelayOptions::Upgrade::WrongAccept,
       "WebSocket error: The WebSocket handshake Sec-WebSocket-Accept field is invalid"},
      {WssRelayOptions::Upgrade::NotHttp, "WebSocket error: bad version"},
  };
  for (const auto& c : cases) {
    WssRelayOptions options;
    options.upgrade = c.answer;
    // A new relay for each case, so each kind of answer is served to a fresh connection.
    test_support::WssRelayServer relay(cert, options);
    EXPECT_EQ(try_connect(v4(relay.port()), "localhost", pinned()), c.shown);
  }
}

TEST_F(WebSocketTest, ReceiveSkipsTextAndPingAndAnswersThePing) {
  WssRelayOptions options;
  // Text and Ping come first; recv passes over both, answers the Ping, and returns the Binary.
  options.greeting = {{RelayMessage::Kind::Text, "hello"},
                      {RelayMessage::Kind::Ping, "beat"},
                      {RelayMessage::Kind::Binary, std::string("\x00\x01\xff", 3)}};
  test_support::WssRelayServer relay(cert, options);
  runner.run([&]() -> asio::awaitable<void> {
    auto t = co_await connect_wss(v4(relay.port()), "localhost", pinned(), std::nullopt);
    {
      auto got = co_await t->recv();
      EXPECT_EQ(got, (Bytes{0x00, 0x01, 0xff}));
    }
  }());
  // The Pong carries the Ping's payload; the wait covers the delay before the relay records it.
  EXPECT_TRUE(relay.record().wait_until([](const auto& r) { return r.pongs == std::vector<std::string>{"beat"}; }));
}

// Whether the relay then ends its TLS stream and the connection or holds
// them open, saying nothing more, the stream ends at its Close.
TEST_F(WebSocketTest, RelayCloseEndsTheStreamAndCloseThenFails) {
  for (auto close : {RelayMessage::Kind::Close, RelayMessage::Kind::CloseAndHold}) {
    SCOPED_TRACE(static_cast<int>(close));
    WssRelayOptions options;
    options.greeting = {{RelayMessage::Kind::Binary, "last"}, {close, ""}};
    options.deaf = close == RelayMessage::Kind::CloseAndHold;
    test_support::WssRelayServer relay(cert, options);
    runner.run([&]() -> asio::awaitable<void> {
      auto t = co_await connect_wss(v4(relay.port()), "localhost", pinned(), std::nullopt);
      {
        auto got = co_await t->recv();
        EXPECT_EQ(got, bytes("last"));
      }
      {
        // After the relay's Close, recv returns nullopt, and it does so again on the later call.
        auto got = co_await t->recv();
        EXPECT_EQ(got, std::nullopt);
      }
      {
        auto got = co_await t->recv();
        EXPECT_EQ(got, std::nullopt);
      }
      // close after the relay's Close throws the library's closed error as a connection failure.
      try {
        co_await t->close();
        ADD_FAILURE() << "close succeeded";
      } catch (const TransportError& e) {
        EXPECT_EQ(e.message(), "connection failed: The WebSocket stream was gracefully closed at both endpoints");
      }
    }());
  }
}

TEST_F(WebSocketTest, EchoesBinaryMessagesAndClosesWithoutStatus) {
  test_support::WssRelayServer relay(cert);
  runner.run([&]() -> asio::awaitable<void> {
    auto t = co_await connect_wss(v4(relay.port()), "localhost", pinned(), std::nullopt);
    EXPECT_EQ(t->kind(), TransportKind::WebSocket);
    EXPECT_EQ(t->peer_addr(), v4(relay.port()));
    // 100000 bytes is above 65535, so its frame needs the 64-bit length form.
    Bytes big(100000, 0x5a);
    co_await t->send(bytes("one"));
    co_await t->send(big);
    // An empty message must come back as an empty vector, not as the end of the stream.
    co_await t->send(Bytes{});
    {
      auto got = co_await t->recv();
      EXPECT_EQ(got, bytes("one"));
    }
    {
      auto got = co_await t->recv();
      EXPECT_EQ(got, big);
    }
    {
      auto got = co_await t->recv();
      EXPECT_EQ(got, Bytes{});
    }
    co_await t->close();
  }());
  ASSERT_TRUE(relay.record().wait_until([](const auto& r) { return r.closes == 1; }));
  auto record = relay.record().snapshot();
  // close sends its Close with no status code.
  EXPECT_EQ(record.close_codes_sent, 0);
  // All three messages, the empty one included, reached the relay.
  EXPECT_EQ(record.binary.size(), 3u);
}

TEST_F(WebSocketTest, CloseDoesNotWaitForTheRelaysCloseAndEndsSending) {
  WssRelayOptions options;
  // The relay is deaf, so this shows close returning without an answering Close.
  options.deaf = true;
  test_support::WssRelayServer relay(cert, options);
  runner.run([&]() -> asio::awaitable<void> {
    auto t = co_await connect_wss(v4(relay.port()), "localhost", pinned(), std::nullopt);
    co_await t->close();
    const std::string closed = "The WebSocket stream was gracefully closed at both endpoints";
    try {
      // After close, send throws the closed error under the send-failed kind.
      co_await t->send(bytes("late"));
      ADD_FAILURE() << "send after close succeeded";
    } catch (const TransportError& e) {
      EXPECT_EQ(e.message(), "send failed: " + closed);
    }
    try {
      co_await t->close();
      ADD_FAILURE() << "second close succeeded";
    } catch (const TransportError& e) {
      EXPECT_EQ(e.message(), "connection failed: " + closed);
    }
  }());
}

TEST_F(WebSocketTest, DroppingTheTransportEndsTheConnectionWithoutClose) {
  test_support::WssRelayServer relay(cert);
  runner.run([&]() -> asio::awaitable<void> {
    auto t = co_await connect_wss(v4(relay.port()), "localhost", pinned(), std::nullopt);
    // t goes out of scope at the end of the coroutine without close being called.
    co_await t->send(bytes("bye"));
  }());
  ASSERT_TRUE(relay.record().wait_until([](const auto& r) { return r.sessions_ended == 1; }));
  auto record = relay.record().snapshot();
  // No Close reached the relay, yet its session ended and the message sent before was received.
  EXPECT_EQ(record.closes, 0);
  EXPECT_EQ(record.binary, std::vector<std::string>{"bye"});
}

TEST_F(WebSocketTest, AbandonedReceivesLoseNoMessage) {
  using namespace asio::experimental::awaitable_operators;
  test_support::WssRelayServer relay(cert);
  runner.run([&]() -> asio::awaitable<void> {
    auto t = co_await connect_wss(v4(relay.port()), "localhost", pinned(), std::nullopt);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    int abandoned = 0;
    std::vector<Bytes> got;
    // Fifty rounds, each with one idle receive followed by raced receives until the echoed message
    // is taken.
    for (int i = 0; i < 50; ++i) {
      // Nothing is on its way yet: this receive is given up for certain.
      timer.expires_after(std::chrono::milliseconds(1));
      // The || operator cancels the loser; index() is 1 when the timer won, so each given-up
      // receive adds one.
      auto idle = co_await (t->recv() || timer.async_wait(asio::use_awaitable));
      abandoned += static_cast<int>(idle.index());
      co_await t->send(bytes(std::to_string(i)));
      // Receives raced against an instant timer, most of them given up.
      for (;;) {
        // Timeouts cycle through 0, 50 and 100 microseconds by i % 3; for i = 4 that is 4 % 3 * 50
        // = 50.
        timer.expires_after(std::chrono::microseconds(i % 3 * 50));
        auto winner = co_await (t->recv() || timer.async_wait(asio::use_awaitable));
        if (winner.index() == 0) {
          got.push_back(*std::get<0>(winner));
          break;
        }
        ++abandoned;
      }
    }
    // Every echo arrives once and in send order, although many receives were cancelled in between.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(got.at(i), bytes(std::to_string(i)));
    // At least the fifty idle receives were given up.
    EXPECT_GE(abandoned, 50);
  }());
}

// Messages sent together arrive whole and in order, with frame lengths on
// both sides of each step of the frame header, while the transport answers
// the relay's Pings between them.
TEST_F(WebSocketTest, MessagesSentTogetherArriveWholeAmongTheAnswersToPings) {
  WssRelayOptions options;
  // With echo off, the relay's record of Binary messages holds only what the client sent.
  options.echo = false;
  std::vector<std::string> pings;
  // 200 Pings are queued ahead of one Binary message, so Pongs have to be written while the
  // batches go out.
  for (int i = 0; i < 200; ++i) {
    pings.push_back(fmt::format("p{}", i));
    options.greeting.push_back({RelayMessage::Kind::Ping, pings.back()});
  }
  options.greeting.push_back({RelayMessage::Kind::Binary, "after the pings"});
  test_support::WssRelayServer relay(cert, options);
  constexpr int ROUNDS = 40;
  std::vector<std::string> expected;
  runner.run([&]() -> asio::awaitable<void> {
    auto t = co_await connect_wss(v4(relay.port()), "localhost", pinned(), std::nullopt);
    core::PacketPool pool(70001);
    for (int round = 0; round < ROUNDS; ++round) {
      std::vector<core::PacketBuffer> batch;
      // Lengths on each side of each header step: up to 125 fits the 7-bit field, 126 to 65535
      // take the 16-bit form, and 65536 and above take the 64-bit form.
      for (std::size_t n : {0, 1, 125, 126, 127, 65535, 65536, 70001}) {
        // The fill byte is round*8 + index cut to eight bits; for example, round 2's fourth
        // message (index 3) is filled with 19.
        const Bytes message(n, static_cast<std::uint8_t>(round * 8 + batch.size()));
        batch.push_back(pool.copy_of(message));
        expected.emplace_back(message.begin(), message.end());
      }
      // The whole batch of eight goes out in one send_all call.
      co_await t->send_all(batch);
    }
    co_await t->send(bytes("last"));
    expected.push_back("last");
    // Every Ping has been answered once the message behind them is read.
    auto got = co_await t->recv();
    EXPECT_EQ(got, bytes("after the pings"));
  }());
  // Waits for every Binary message before comparing, then for every Pong.
  ASSERT_TRUE(relay.record().wait_until([&](const auto& r) { return r.binary_count == expected.size(); }));
  ASSERT_TRUE(relay.record().wait_until([&](const auto& r) { return r.pongs.size() == pings.size(); }));
  auto record = relay.record().snapshot();
  EXPECT_EQ(record.binary, expected);
  // Pongs arrive in the order of their Pings, each with its own payload.
  EXPECT_EQ(record.pongs, pings);
}

// A relay that sends large messages faster than they are taken fills the
// queue up to its byte bound, and the reader stops there: nothing more is
// read, nothing is dropped, and every message then arrives whole, in order.
TEST_F(WebSocketTest, LargeMessagesQueueOnlyUpToTheByteBound) {
  constexpr std::size_t BOUND = 16 << 20;  // the transport's, whatever the count bound allows
  constexpr std::size_t SIZE = 3 << 20;
  constexpr int COUNT = 12;
  // 16 MiB / 3 MiB gives 5 messages under the bound; a sixth would go past it.
  constexpr int FITTING = static_cast<int>(BOUND / SIZE);
  WssRelayOptions options;
  options.echo = false;
  for (int i = 0; i < COUNT; ++i) {
    std::string message(SIZE, static_cast<char>('a' + i));
    // The first and last bytes carry the index, so a reordered or truncated message does not
    // compare equal.
    message.front() = message.back() = static_cast<char>(i);
    options.greeting.push_back({RelayMessage::Kind::Binary, std::move(message)});
  }
  test_support::WssRelayServer relay(cert, options);
  runner.run([&]() -> asio::awaitable<void> {
    auto t = co_await connect_wss(v4(relay.port()), "localhost", pinned(), std::nullopt);
    int arrivals = 0;
    std::size_t most_queued = 0;
    // The call runs for each message queued, so most_queued records the fullest the queue got.
    t->on_arrival([&] {
      ++arrivals;
      most_queued = std::max(most_queued, t->queued_bytes());
    });
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto wait_for = [&](int count, auto limit) -> asio::awaitable<void> {
      for (auto end = std::chrono::steady_clock::now() + limit;
           arrivals < count && std::chrono::steady_clock::now() < end;) {
        timer.expires_after(std::chrono::milliseconds(5));
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
    // Nothing is taken: as many as fit come in, and, given time, no more.
    co_await wait_for(FITTING, test_support::WAIT_LIMIT);
    co_await wait_for(FITTING + 1, std::chrono::seconds(1));
    EXPECT_EQ(arrivals, FITTING);
    EXPECT_LE(most_queued, BOUND);
    // 5 * 3 MiB = 15 MiB sits queued while the remaining seven wait unread.
    EXPECT_EQ(t->queued_bytes(), FITTING * SIZE);
    for (int i = 0; i < COUNT; ++i) {
      auto got = co_await t->recv();
      // A plain comparison is used because EXPECT_EQ would print both 3 MiB values if it failed.
      EXPECT_TRUE(got == bytes(options.greeting[i].data)) << "message " << i;
    }
    EXPECT_EQ(t->queued_bytes(), 0u);
    EXPECT_LE(most_queued, BOUND);
    t->on_arrival({});  // the end of the stream is told after `t` has gone
  }());
}

// A task that waits for several sources takes messages without waiting,
// after the arrival call has told it about each, the end included.
TEST_F(WebSocketTest, TakingWithoutWaitingFollowsTheArrivalCalls) {
  WssRelayOptions options;
  // The Text is passed over; the empty Binary must come out as an empty message and the Close as
  // the end.
  options.greeting = {{RelayMessage::Kind::Text, "skipped"},
                      {RelayMessage::Kind::Binary, "a"},
                      {RelayMessage::Kind::Binary, ""},
                      {RelayMessage::Kind::Close, ""}};
  test_support::WssRelayServer relay(cert, options);
  runner.run([&]() -> asio::awaitable<void> {
    auto t = co_await connect_wss(v4(relay.port()), "localhost", pinned(), std::nullopt);
    int arrivals = 0;
    t->on_arrival([&arrivals] { ++arrivals; });
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::vector<std::optional<Bytes>> taken;
    // Polls up to 400 times, 5 ms apart, until three results are taken: two messages and the end.
    for (int i = 0; i < 400 && taken.size() < 3; ++i) {
      std::optional<core::PacketBuffer> out;
      // try_recv either fills out with a message or, at the end, leaves it empty and returns
      // something other than Empty.
      if (t->try_recv(out) != WebSocketTransport::Poll::Empty) {
        // The arrival call for a result has already run by the time try_recv hands that result
        // out.
        EXPECT_GE(arrivals, static_cast<int>(taken.size()) + 1);
        // Each message in a buffer with the room the session's stages need.
        if (out) {
          EXPECT_EQ(out->headroom(), core::PACKET_HEADROOM);
          EXPECT_GE(out->tailroom(), core::PACKET_TAILROOM);
        }
        // The end is stored as nullopt, matching the expected list below.
        taken.push_back(test_support::bytes_of(out));
        continue;
      }
      timer.expires_after(std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(taken, (std::vector<std::optional<Bytes>>{bytes("a"), Bytes{}, std::nullopt}));
    // Three calls: one for each Binary message and one for the end; the Text gives none.
    EXPECT_EQ(arrivals, 3);
    // The end stays for every later receive, waiting or not.
    std::optional<core::PacketBuffer> again = test_support::packet_of(bytes("x"));
    // At the end, try_recv clears a buffer passed in with data and reports Closed.
    EXPECT_EQ(t->try_recv(again), WebSocketTransport::Poll::Closed);
    EXPECT_FALSE(again.has_value());
    auto last = co_await t->recv();
    EXPECT_EQ(last, std::nullopt);
  }());

  // Nothing sent, nothing taken.
  test_support::WssRelayServer quiet(cert);
  runner.run([&]() -> asio::awaitable<void> {
    auto t = co_await connect_wss(v4(quiet.port()), "localhost", pinned(), std::nullopt);
    std::optional<core::PacketBuffer> out;
    // With nothing received yet, try_recv returns Empty at once and leaves out unset.
    EXPECT_EQ(t->try_recv(out), WebSocketTransport::Poll::Empty);
    EXPECT_FALSE(out.has_value());
  }());
}

}  // namespace
}  // namespace kelvo::transport
