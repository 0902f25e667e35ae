// The initial multipath connect against relays on loopback: a real secure
// WebSocket relay, relays that fail at once (no usable endpoint) and one
// that never finishes its TLS handshake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include "kelvo/client/connection.hpp"
#include "kelvo/common/error.hpp"
#include "kelvo/common/runtime.hpp"
#include "kelvo/test_support/cert.hpp"
#include "kelvo/test_support/log_capture.hpp"
#include "kelvo/test_support/wss_relay.hpp"

namespace kelvo::client {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::IsEmpty;
using ::testing::StartsWith;

Endpoint endpoint(std::uint16_t port, std::string pin, EndpointTransport transport = EndpointTransport::Wss) {
  return {asio::ip::make_address("127.0.0.1"), port, transport, std::nullopt, std::nullopt, std::move(pin)};
}

// A relay whose only endpoint is one a path cannot use: its connect fails at once.
RelayEntry unusable(std::string id) {
  return {id, "", {endpoint(1, std::string(64, 'a'), EndpointTransport::Grpc)}, {}, std::nullopt};
}

std::string unusable_text(const std::string& id) {
  return fmt::format("relay {} has no endpoints with supported transports (Wss)", id);
}

class ConnectInitialTest : public ::testing::Test {
 protected:
  Runtime runtime{2};
  test_support::LogCapture logs;
  test_support::TestCert cert = test_support::make_cert();

  Connection connection(std::uint8_t num_paths) {
    return Connection(ConnectionConfig{"", "eu", core::generate_keypair().public_key, num_paths});
  }

  // The connect's error text, or "connected".
  std::string connect(Connection& conn, const std::vector<RelayEntry>& relays) {
    try {
      // On a worker, as in a run: the connect and path tasks share its loop.
      runtime.block_on(hand_off(runtime.workers(),
                                [](Connection& c, const std::vector<RelayEntry>& r) -> asio::awaitable<bool> {
                                  co_await connect_initial_paths(c, r);
                                  co_return true;
                                }(conn, relays)));
    } catch (const Error& e) {
      return e.message();
    }
    return "connected";
  }

  std::vector<std::string> lines_with(std::string_view part) {
    std::vector<std::string> out;
    for (auto& line : logs.lines())
      if (line.find(part) != std::string::npos) out.push_back(line);
    return out;
  }
};

TEST_F(ConnectInitialTest, NothingIsTriedWithoutARelayOrAPath) {
  for (auto [relays, paths] : {std::pair{std::vector<RelayEntry>{}, 2}, std::pair{std::vector{unusable("r0")}, 0}}) {
    Connection conn = connection(static_cast<std::uint8_t>(paths));
    EXPECT_EQ(connect(conn, relays), "Failed to connect to any relay");
    EXPECT_THAT(conn.relay_info, IsEmpty());
    EXPECT_THAT(conn.relays, IsEmpty());
  }
  EXPECT_THAT(logs.lines(), IsEmpty());
}

TEST_F(ConnectInitialTest, EveryFailureIsListedInArrivalOrder) {
  Connection one = connection(2);
  EXPECT_EQ(connect(one, {unusable("r0")}),
            "Failed to connect to any relay (1 attempt failed): r0 => " + unusable_text("r0"));

  // Only the first num_paths relays are tried, as paths 0 and 1.
  std::vector<RelayEntry> many;
  for (int i = 0; i < 256; ++i) many.push_back(unusable("r" + std::to_string(i)));
  Connection two = connection(2);
  std::string r0 = "r0 => " + unusable_text("r0"), r1 = "r1 => " + unusable_text("r1");
  const std::string head = "Failed to connect to any relay (2 attempts failed): ";
  EXPECT_THAT(connect(two, many), AnyOf(Eq(head + r0 + "; " + r1), Eq(head + r1 + "; " + r0)));
  EXPECT_EQ(two.relay_info.size(), 2u);
  EXPECT_EQ(two.relay_info.at(1), many[1]);
  EXPECT_EQ(two.relays.size(), 256u);
  EXPECT_EQ(lines_with("failed to connect").size(), 3u);
  EXPECT_THAT(lines_with("failed to connect")[0],
              Eq("WARN kelvo_client::connection: Path 0 failed to connect to relay r0: " + unusable_text("r0")));
}

TEST_F(ConnectInitialTest, TheFirstPathUpEndsTheWaitAndTheRestGoOnInTheBackground) {
  test_support::WssRelayOptions quiet;
  quiet.echo = false;
  test_support::WssRelayServer good(cert, quiet);
  // Takes the TCP connection but never answers the TLS handshake.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::vector<RelayEntry> relays = {
      unusable("bad"),
      {"good", "", {endpoint(good.port(), cert.sha256_hex)}, {}, std::nullopt},
      {"slow", "", {endpoint(silent.local_endpoint().port(), cert.sha256_hex)}, {}, std::nullopt},
  };
  Connection conn = connection(5);
  EXPECT_EQ(connect(conn, relays), "connected");
  // The tasks still under way stop with the workers; the connection is this thread's alone.
  runtime.shutdown();

  EXPECT_THAT(conn.paths.size(), 1u);
  EXPECT_TRUE(conn.paths.count(1));
  EXPECT_EQ(active_path_count(conn), 1u);
  EXPECT_TRUE(conn.connect_results.has_value());  // "slow" is still under way
  EXPECT_EQ(conn.relay_info.size(), 3u);
  auto lines = lines_with("kelvo_client::connection: Path");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "WARN kelvo_client::connection: Path 0 failed to connect to relay bad: " + unusable_text("bad"));
  EXPECT_THAT(lines[1], StartsWith("INFO kelvo_client::connection: Path connected (first-success) path_id=1 "
                                   "in_flight=1 elapsed_ms="));

  // The path's first message is its handshake.
  ASSERT_TRUE(good.record().wait_until([](const auto& r) { return r.binary.size() == 1; }));
  EXPECT_NE(good.record().snapshot().binary[0].find(R"("path_id":1,)"), std::string::npos);
}

TEST_F(ConnectInitialTest, ALonePathLeavesNoBackgroundConnects) {
  test_support::WssRelayOptions quiet;
  quiet.echo = false;
  test_support::WssRelayServer good(cert, quiet);
  Connection conn = connection(2);
  EXPECT_EQ(connect(conn, {{"good", "", {endpoint(good.port(), cert.sha256_hex)}, {}, std::nullopt}}), "connected");
  runtime.shutdown();
  EXPECT_FALSE(conn.connect_results.has_value());
  EXPECT_THAT(lines_with("first-success")[0],
              StartsWith("INFO kelvo_client::connection: Path connected (first-success) path_id=0 in_flight=0 "));
}

}  // namespace
}  // namespace kelvo::client
