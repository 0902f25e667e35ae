// The three pumps between a real TUN device in a namespace of the test's
// own and a WireGuard tunnel, with a second tunnel engine as the server's
// peer on the far side of the channels.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <mutex>
#include <thread>

#include "kelvo/wg/run.hpp"
#include "kelvo/common/runtime.hpp"
#include "kelvo/test_support/async.hpp"
#include "kelvo/test_support/log_capture.hpp"
#include "kelvo/test_support/netns.hpp"
#include "kelvo/test_support/packets.hpp"
#include "kelvo/test_support/throws.hpp"
#include "kelvo/wireguard/crypto.hpp"

namespace kelvo::wg {
namespace {

using namespace std::chrono_literals;
using Packet = std::vector<std::uint8_t>;
using wireguard::WgResult;
using wireguard::WgResultKind;

// An IPv4 UDP packet (no UDP checksum) from 10.9.0.2:9999 to 10.9.0.1:`port`.
Packet udp_packet(std::uint16_t port, std::string_view payload) {
  Packet p(28 + payload.size());
  const std::size_t total = p.size();
  const std::uint8_t header[20] = {0x45, 0, static_cast<std::uint8_t>(total >> 8), static_cast<std::uint8_t>(total),
                                   0, 0, 0, 0, 64, 17, 0, 0, 10, 9, 0, 2, 10, 9, 0, 1};
  std::copy(std::begin(header), std::end(header), p.begin());
  std::uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<std::uint8_t>(~sum >> 8);
  p[11] = static_cast<std::uint8_t>(~sum);
  const std::size_t udp_len = 8 + payload.size();
  const std::uint8_t udp[8] = {0x27, 0x0f, static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port),
                               static_cast<std::uint8_t>(udp_len >> 8), static_cast<std::uint8_t>(udp_len), 0, 0};
  std::copy(std::begin(udp), std::end(udp), p.begin() + 20);
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

class PumpsTest : public ::testing::Test {
 protected:
  test_support::NetnsScope netns;
  // Stopped, never torn down: pumps, like in the program, end only with the
  // process, and their frames are not unwound. One worker: the loop of the
  // run, which the test's steps are handed to.
  Runtime& runtime = *new Runtime(1);
  test_support::LogCapture logs;
  wireguard::X25519Pair client_keys = wireguard::x25519_generate();
  wireguard::X25519Pair peer_keys = wireguard::x25519_generate();
  SharedTunnel tunnel = wireguard::new_wg_tunnel(
      {client_keys.private_key, peer_keys.public_key, std::nullopt, WG_PERSISTENT_KEEPALIVE, 1, nullptr, nullptr});
  std::optional<tun::TunReadHalf> reader;
  SharedTunWriter writer;
  std::pair<DatagramSender, Receiver<core::PacketBuffer>> to_relay =
      make_channel<core::PacketBuffer>(runtime.workers(), 64);
  std::pair<Sender<core::PacketBuffer>, DatagramReceiver> from_relay =
      make_channel<core::PacketBuffer>(runtime.workers(), 64);
  core::PacketPool pool;  // used on the loop, one step at a time

  void SetUp() override {
    tun::TunConfig config;
    config.name = "kt0";
    config.address = asio::ip::make_address_v4("10.9.0.1");
    config.netmask = asio::ip::make_address_v4("255.255.255.0");
    config.mtu = 1420;
    config.up = true;
    run([](PumpsTest* self, tun::TunConfig c) -> asio::awaitable<void> {
      auto ex = self->runtime.workers();
      auto halves = (co_await tun::TunDevice::create(ex, std::move(c))).split();
      self->reader.emplace(std::move(halves.first));
      self->writer = std::make_shared<Locked<tun::TunWriteHalf>>(ex, std::move(halves.second));
    }(this, config));
  }
  void TearDown() override { runtime.shutdown(); }

  template <class T>
  T run(asio::awaitable<T> step) {
    return runtime.block_on(hand_off(runtime.workers(), std::move(step)));
  }
  void run(asio::awaitable<void> step) {
    runtime.block_on([](asio::any_io_executor loop, asio::awaitable<void> s) -> asio::awaitable<bool> {
      co_await hand_off(loop, std::move(s));
      co_return true;
    }(runtime.workers(), std::move(step)));
  }

  std::optional<ResultFailure> handle(WgResult result, const DatagramSender& sender) {
    return run(handle_wg_result(result, writer, sender, pool));
  }

  // The packets in what the pumps sent to the relay, as `peer` opens them.
  std::vector<Packet> opened_by(wireguard::WgTunnel& peer) {
    return test_support::on_loop(runtime.workers(), [&] {
      Packet buf(WG_PACKET_BUFFER);
      std::vector<Packet> out;
      std::optional<core::PacketBuffer> datagram;
      while (to_relay.second.try_receive(datagram) == Receiver<core::PacketBuffer>::Poll::Value) {
        WgResult r = peer.decapsulate(std::nullopt, datagram->data(), buf);
        EXPECT_EQ(r.kind, WgResultKind::ToTunnelV4);
        out.emplace_back(r.packet.begin(), r.packet.end());
        datagram.reset();
      }
      return out;
    });
  }

  bool wait_for_line(std::string_view line) {
    for (int i = 0; i < 400; ++i) {
      for (const auto& l : logs.lines())
        if (l == line) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

// The server's side: every datagram from the pumps goes through the peer
// engine, whose answers go back; packets it decrypts are kept.
struct FarSide {
  explicit FarSide(const wireguard::WgTunnelConfig& config) : peer(config) {}
  wireguard::WgTunnel peer;
  std::mutex mutex;
  std::vector<Packet> decrypted;
  std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(65536);

  std::vector<Packet> take() {
    std::lock_guard lock(mutex);
    return std::exchange(decrypted, {});
  }

  static asio::awaitable<void> serve(std::shared_ptr<FarSide> self, Receiver<core::PacketBuffer> from_pumps,
                                     Sender<core::PacketBuffer> to_pumps) {
    for (;;) {
      auto datagram = co_await from_pumps.receive();
      if (!datagram) co_return;
      std::vector<core::PacketBuffer> answers;
      {
        std::lock_guard lock(self->mutex);
        for (WgResult r = self->peer.decapsulate(std::nullopt, datagram->data(), self->buf);;
             r = self->peer.decapsulate(std::nullopt, {}, self->buf)) {
          if (r.kind == WgResultKind::ToNetwork) answers.push_back(test_support::packet_of(r.packet));
          if (r.kind == WgResultKind::ToTunnelV4) self->decrypted.emplace_back(r.packet.begin(), r.packet.end());
          if (r.kind != WgResultKind::ToNetwork) break;
        }
      }
      for (auto& a : answers) co_await to_pumps.send(std::move(a));
    }
  }
};

TEST_F(PumpsTest, PacketsCrossTheTunnelBothWays) {
  auto far_side = std::make_shared<FarSide>(
      wireguard::WgTunnelConfig{peer_keys.private_key, client_keys.public_key, std::nullopt, std::nullopt, 2, nullptr,
                                nullptr});
  FarSide& far = *far_side;
  auto ex = runtime.workers();
  asio::co_spawn(ex, FarSide::serve(far_side, std::move(to_relay.second), from_relay.first), asio::detached);
  asio::co_spawn(ex, tun_to_kelvo_pump(std::move(*reader), tunnel, writer, to_relay.first), asio::detached);
  asio::co_spawn(ex, kelvo_to_tun_pump(std::move(from_relay.second), tunnel, writer, to_relay.first), asio::detached);
  asio::co_spawn(ex, wg_timer_task(tunnel, writer, to_relay.first), asio::detached);

  // Out: a datagram sent to the peer's address is routed into the device; the
  // first one waits in the tunnel for the handshake and is handed out after it.
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, "10.9.0.1", &local.sin_addr);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  socklen_t len = sizeof local;
  getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9999);
  inet_pton(AF_INET, "10.9.0.2", &to.sin_addr);
  const std::string hello = "hello through the pumps";
  std::vector<Packet> got;
  for (int i = 0; i < 200 && got.empty(); ++i) {
    sendto(sock, hello.data(), hello.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::this_thread::sleep_for(100ms);
    got = far.take();
  }
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got[0].size(), 28 + hello.size());
  EXPECT_EQ(std::string(got[0].begin() + 28, got[0].end()), hello);

  // Back: the peer's packet reaches the socket through the device.
  core::PacketBuffer reply;
  {
    std::lock_guard lock(far.mutex);
    WgResult r = far.peer.encapsulate(udp_packet(ntohs(local.sin_port), "world"), far.buf);
    ASSERT_EQ(r.kind, WgResultKind::ToNetwork);
    reply = test_support::packet_of(r.packet);
  }
  ASSERT_TRUE(test_support::on_loop(ex, [&] { return from_relay.first.try_send(std::move(reply)); }));
  pollfd p{sock, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 20000), 1);
  char buf[64];
  ssize_t n = recv(sock, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "world");
  close(sock);
}

TEST_F(PumpsTest, WhatTheTunnelQueuedFollowsItsAnswerToTheHandshake) {
  wireguard::WgTunnel peer({peer_keys.private_key, client_keys.public_key, std::nullopt, std::nullopt, 2, nullptr,
                            nullptr});
  const std::vector<Packet> queued = {udp_packet(1001, "one"), udp_packet(1002, "two"), udp_packet(1003, "three")};
  auto ex = runtime.workers();
  // Packets before there is a session wait in the tunnel, the first with an
  // initiation; the peer's response comes in, and then nothing more.
  test_support::on_loop(ex, [&] {
    Packet buf(WG_PACKET_BUFFER);
    WgResult initiation = tunnel->encapsulate(queued[0], buf);
    ASSERT_EQ(initiation.kind, WgResultKind::ToNetwork);
    const Packet sent(initiation.packet.begin(), initiation.packet.end());
    for (std::size_t i = 1; i < queued.size(); ++i) {
      EXPECT_EQ(tunnel->encapsulate(queued[i], buf).kind, WgResultKind::Done);
    }
    WgResult response = peer.decapsulate(std::nullopt, sent, buf);
    ASSERT_EQ(response.kind, WgResultKind::ToNetwork);
    EXPECT_TRUE(from_relay.first.try_send(test_support::packet_of(response.packet)));
    from_relay.first = {};
  });
  run(kelvo_to_tun_pump(std::move(from_relay.second), tunnel, writer, to_relay.first));

  // Every queued packet went out on the new session, in the order it came.
  EXPECT_EQ(opened_by(peer), queued);
}

// Handshakes that cross: the peer's initiation is answered while our own
// waits, and the session becomes ours to send on only with the peer's first
// data on it, which goes to the device, not to the network. What waited for a
// session goes out behind that datagram all the same.
TEST_F(PumpsTest, WhatTheTunnelQueuedFollowsThePeersFirstDataOnASessionWeAnswered) {
  wireguard::WgTunnel peer({peer_keys.private_key, client_keys.public_key, std::nullopt, std::nullopt, 2, nullptr,
                            nullptr});
  const std::vector<Packet> queued = {udp_packet(1001, "one"), udp_packet(1002, "two")};
  auto ex = runtime.workers();
  test_support::on_loop(ex, [&] {
    Packet buf(WG_PACKET_BUFFER);
    // Our packets wait, and our own initiation is lost on its way.
    ASSERT_EQ(tunnel->encapsulate(queued[0], buf).kind, WgResultKind::ToNetwork);
    EXPECT_EQ(tunnel->encapsulate(queued[1], buf).kind, WgResultKind::Done);
    // The peer initiates too; we answer, and its packet comes on the new session.
    WgResult initiation = peer.encapsulate(udp_packet(2001, "from the peer"), buf);
    ASSERT_EQ(initiation.kind, WgResultKind::ToNetwork);
    const Packet sent(initiation.packet.begin(), initiation.packet.end());
    Packet answer_buf(WG_PACKET_BUFFER);
    WgResult response = tunnel->decapsulate(std::nullopt, sent, answer_buf);
    ASSERT_EQ(response.kind, WgResultKind::ToNetwork);
    WgResult data = peer.decapsulate(std::nullopt, response.packet, buf);
    ASSERT_EQ(data.kind, WgResultKind::ToNetwork);
    EXPECT_TRUE(from_relay.first.try_send(test_support::packet_of(data.packet)));
    from_relay.first = {};
  });
  run(kelvo_to_tun_pump(std::move(from_relay.second), tunnel, writer, to_relay.first));

  EXPECT_EQ(opened_by(peer), queued);
}

TEST_F(PumpsTest, ResultsAreActedOnAndTheirErrorsGiven) {
  auto [sender, receiver] = make_channel<core::PacketBuffer>(runtime.workers(), 4);
  Packet bytes = {0x00, 0x01, 0x02, 0x03};

  EXPECT_FALSE(handle(WgResult::done(), sender));
  auto failed = handle(WgResult::fail(wireguard::WgError::InvalidMac), sender);
  ASSERT_TRUE(failed);
  const auto* kind = std::get_if<wireguard::WgError>(&*failed);
  ASSERT_NE(kind, nullptr);
  EXPECT_EQ(*kind, wireguard::WgError::InvalidMac);

  // A datagram is copied out whole; with the loop gone it is dropped quietly.
  EXPECT_FALSE(handle(WgResult::to_network(bytes), sender));
  std::optional<core::PacketBuffer> sent;
  EXPECT_EQ(receiver.try_receive(sent), Receiver<core::PacketBuffer>::Poll::Value);
  EXPECT_EQ(test_support::bytes_of(sent), std::optional<Packet>(bytes));
  {
    auto gone = std::move(receiver);
  }
  EXPECT_FALSE(handle(WgResult::to_network(bytes), sender));

  // Bytes the device refuses as a packet.
  auto refused = handle(WgResult::to_tunnel(WgResultKind::ToTunnelV6, bytes, {}), sender);
  ASSERT_TRUE(refused);
  const auto* error = std::get_if<Error>(&*refused);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->chain(), (std::vector<std::string>{"tun write v6", "Invalid argument (os error 22)"}));
  refused = handle(WgResult::to_tunnel(WgResultKind::ToTunnelV4, bytes, {}), sender);
  ASSERT_TRUE(refused);
  error = std::get_if<Error>(&*refused);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message(), "tun write v4");
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(PumpsTest, WritesTheDeviceRefusesAreDroppedWithoutAThrow) {
  // Each refused packet gives its error, as above, and the pumps drop it and
  // go on: a device that refuses every packet costs no throw per packet.
  auto [sender, receiver] = make_channel<core::PacketBuffer>(runtime.workers(), 4);
  Packet bytes = {0x00, 0x01, 0x02, 0x03};
  const std::size_t before = test_support::errors_thrown("Invalid argument (os error 22)");
  for (auto kind : {WgResultKind::ToTunnelV4, WgResultKind::ToTunnelV6, WgResultKind::ToTunnelV4})
    EXPECT_TRUE(handle(WgResult::to_tunnel(kind, bytes, {}), sender));
  EXPECT_EQ(test_support::errors_thrown("Invalid argument (os error 22)"), before);
}

TEST_F(PumpsTest, ATunReadErrorEndsTheReaderPumpWithItAfterOneLine) {
  test_support::on_loop(runtime.workers(), [&] { reader->release(); });
  try {
    run(tun_to_kelvo_pump(std::move(*reader), tunnel, writer, to_relay.first));
    ADD_FAILURE() << "the pump ended without an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"tun read", "Bad file descriptor (os error 9)"}));
  }
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "WARN kelvo_cli::wg_cmd: TUN read error: Bad file descriptor (os error 9)");

  // The relay side's channel closing ends the other pump.
  from_relay.first = {};
  run(kelvo_to_tun_pump(std::move(from_relay.second), tunnel, writer, to_relay.first));
  EXPECT_EQ(logs.lines().back(), "INFO kelvo_cli::wg_cmd: kelvo\u2192TUN pump: kelvo_to_wg channel closed");
}

}  // namespace
}  // namespace kelvo::wg
