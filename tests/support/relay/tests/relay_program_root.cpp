// The kelvo-test-relay program against the client's own transport and
// session, in a namespace of the test's own: credentials down, a datagram up
// to the WireGuard peer and its answer back down, and a path dropped on command.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "kelvo/client/wg_credentials.hpp"
#include "kelvo/client/handshake.hpp"
#include "kelvo/client/wg_values.hpp"
#include "kelvo/common/json_read.hpp"
#include "kelvo/test_support/async.hpp"
#include "kelvo/test_support/netns.hpp"
#include "kelvo/test_support/process.hpp"
#include "kelvo/test_support/session_copies.hpp"
#include "kelvo/transport/websocket.hpp"

namespace kelvo::test_relay {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// Reads the first line of a file the relay wrote; a missing file gives an empty string.
std::string first_line(const fs::path& p) {
  std::ifstream f(p);
  std::string line;
  std::getline(f, line);
  return line;
}

std::string text(const core::Bytes& b) { return std::string(b.begin(), b.end()); }
core::Bytes bytes(std::string_view s) { return core::Bytes(s.begin(), s.end()); }

TEST(TestRelayProgram, CarriesTheSessionBetweenAPathAndTheWireGuardPeer) {
  test_support::NetnsScope ns;
  // The pid in the directory name keeps concurrent runs apart, and remove_all clears what an
  // earlier run with the same pid left.
  const fs::path dir = fs::temp_directory_path() / fmt::format("kelvo-relay-{}", ::getpid());
  fs::remove_all(dir);
  const int peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto peer_addr = test_support::loopback_v4(51820);
  // This UDP socket is bound to the address the relay gets as --wg-peer. Its 10-second receive
  // timeout keeps the later recvfrom from blocking forever.
  ASSERT_EQ(::bind(peer, reinterpret_cast<sockaddr*>(&peer_addr), sizeof peer_addr), 0);
  timeval tv{10, 0};
  ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  fs::create_directories(dir);
  test_support::Child relay({KELVO_TEST_RELAY_BIN, "--listen", "127.0.0.1:8443", "--wg-peer", "127.0.0.1:51820",
                             "--out", dir.string(), "--control", (dir / "control").string(), "--creds-twice"},
                            dir / "relay.log");
  // Waits up to 400 × 50 ms = 20 s for the ready file before reading the key and certificate-hash
  // files the relay writes into dir.
  for (int i = 0; i < 400 && !fs::exists(dir / "ready"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(dir / "ready"));

  // The client trusts the relay only through the public key and certificate hash read from those
  // files.
  client::Session session(client::parse_server_public_key(first_line(dir / "server_public_key")));
  const auto tls = transport::build_pinned_tls_config(transport::parse_cert_hash(first_line(dir / "cert_hash")));
  // Takes one WebSocket message, decodes it as a data frame and hands it to the client session,
  // returning the stream packets the session opens.
  auto receive = [&](transport::Transport& t) -> asio::awaitable<std::vector<core::StreamPacket>> {
    auto message = co_await t.recv();
    auto frame = client::decode_data_frame(message.value());
    co_return client::session_receive(session, frame->path_id, frame->seq, frame->payload.data());
  };
  test_support::AsyncRunner runner;
  runner.run([&]() -> asio::awaitable<void> {
    auto t = co_await transport::connect_wss({asio::ip::make_address("127.0.0.1"), 8443}, "127.0.0.1", tls,
                                             std::nullopt);
    const std::string hs = client::build_path_handshake(session, 0, "token", "local");
    co_await t->send(std::span(reinterpret_cast<const std::uint8_t*>(hs.data()), hs.size()));
    // Two credential packets are expected, matching --creds-twice. Each must be one packet on
    // stream 0xFFFFFFFF carrying WireGuard values as JSON.
    for (int i = 0; i < 2; ++i) {
      auto packets = co_await receive(*t);
      EXPECT_EQ(packets.size(), 1u);
      EXPECT_EQ(packets.at(0).stream_id, 0xFFFFFFFFu);
      auto creds = json::read<client::WgCredentialsPayload>(text(packets.at(0).payload));
      EXPECT_EQ(creds.client_ip.to_string(), "10.77.0.2");
      EXPECT_EQ(creds.mtu, 1420);
    }
    auto up = client::session_send(session, 0, bytes("ping"));
    co_await t->send(client::encode_data_frame(session.session_id, *up));
    char buf[64];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // The uplink payload must reach the peer as a bare datagram. The reply goes back to the
    // sender's address and must come down on stream 0.
    auto n = ::recvfrom(peer, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "ping");
    ::sendto(peer, "pong", 4, 0, reinterpret_cast<sockaddr*>(&from), len);
    auto down = co_await receive(*t);
    EXPECT_EQ(down.size(), 1u);
    EXPECT_EQ(down.at(0).stream_id, 0u);
    EXPECT_EQ(text(down.at(0).payload), "pong");

    // "close-path 0" (12 bytes) goes to the Unix datagram socket named by --control. The WebSocket
    // must then end, seen either as an empty recv or as a TransportError.
    const int control = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, (dir / "control").c_str(), sizeof to.sun_path - 1);
    ::sendto(control, "close-path 0", 12, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(control);
    bool ended = false;
    try {
      ended = !(co_await t->recv()).has_value();
    } catch (const transport::TransportError&) {
      ended = true;
    }
    EXPECT_TRUE(ended);
  }());
  ::close(peer);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kelvo::test_relay
