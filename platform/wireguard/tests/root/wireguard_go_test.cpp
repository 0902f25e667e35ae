// Our engine against a real wireguard-go peer in a namespace of the test's
// own: ICMP echoes through the peer's kernel, with us as initiator and as
// responder, over IPv4 and IPv6, through a rekey and through the cookie path.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "icmp.hpp"
#include "../manual_clock.hpp"
#include "kelvo/wireguard/tunnel.hpp"
#include "peer_namespace.hpp"

namespace kelvo::wireguard::testing {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint16_t OUR_PORT = 51821;
constexpr auto GENEROUS = std::chrono::seconds(40);

// Our engine on a UDP socket in the peer's namespace, driven the way the
// pumps drive it: every received datagram is followed by empty-datagram calls
// until Done, and the timers run once a second.
class EngineSide {
 public:
  EngineSide(const X25519Pair& keys, PeerNamespace& peer, std::optional<std::chrono::seconds> keepalive,
             const WgClock* clock = nullptr, std::function<bool()> under_load = {})
      : tunnel_({keys.private_key, peer.peer_public(), std::nullopt, keepalive, 1, std::move(under_load), clock}),
        fd_(udp_socket(OUR_PORT)) {
    peer_addr_.sin_family = AF_INET;
    peer_addr_.sin_port = htons(PEER_PORT);
    peer_addr_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~EngineSide() { close(fd_); }

  void send_packet(const Packet& ip) { act(tunnel_.encapsulate(ip, buf_)); }
  WgTunnel& tunnel() { return tunnel_; }

  // Runs until `done` accepts an inner packet, the deadline passes or `stop` says so.
  bool run_until(const std::function<bool(const WgResult&)>& done, const std::function<bool()>& stop = {}) {
    const auto deadline = Clock::now() + GENEROUS;
    while (Clock::now() < deadline && !(stop && stop())) {
      if (Clock::now() >= next_tick_) {
        act(tunnel_.update_timers(buf_));
        next_tick_ = Clock::now() + std::chrono::seconds(1);
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = recvfrom(fd_, datagram_.data(), datagram_.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0) continue;
      const Endpoint source(boost::asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
      const WgResult r = tunnel_.decapsulate(source, Bytes(datagram_.data(), static_cast<std::size_t>(n)), buf_);
      bool finished = act(r) && done(r);
      for (;;) {
        const WgResult queued = tunnel_.decapsulate(std::nullopt, {}, buf_);
        if (queued.kind == WgResultKind::Done) break;
        act(queued);
      }
      if (finished) return true;
    }
    return false;
  }

  int initiations_sent = 0;
  int cookies_sent = 0;
  std::vector<std::string> errors;

 private:
  // Sends datagrams; true for inner packets, which the caller looks at.
  bool act(const WgResult& r) {
    switch (r.kind) {
      case WgResultKind::ToNetwork:
        if (r.packet.size() == INITIATION_LEN && r.packet[0] == MESSAGE_INITIATION) ++initiations_sent;
        if (r.packet.size() == COOKIE_REPLY_LEN && r.packet[0] == MESSAGE_COOKIE_REPLY) ++cookies_sent;
        sendto(fd_, r.packet.data(), r.packet.size(), 0, reinterpret_cast<const sockaddr*>(&peer_addr_), sizeof peer_addr_);
        return false;
      case WgResultKind::Error:
        errors.emplace_back(wg_error_name(r.error));
        return false;
      case WgResultKind::Done:
        return false;
      default:
        return true;
    }
  }

  WgTunnel tunnel_;
  int fd_;
  sockaddr_in peer_addr_{};
  Clock::time_point next_tick_ = Clock::now() + std::chrono::seconds(1);
  Packet buf_ = Packet(65536);
  Packet datagram_ = Packet(65536);
};

// The reply to (id, seq) arrives as a packet for the TUN device of the right family from the peer.
std::function<bool(const WgResult&)> reply_to(std::uint16_t id, std::uint16_t seq, std::size_t payload,
                                              WgResultKind kind, const std::string& from) {
  return [=](const WgResult& r) {
    const auto echo = parse_echo(Packet(r.packet.begin(), r.packet.end()));
    return r.kind == kind && r.source.to_string() == from && echo && echo->reply && echo->id == id &&
           echo->seq == seq && echo->payload == payload;
  };
}

TEST(WireguardGo, OurInitiationCarriesEchoesBothFamiliesAllSizes) {
  const X25519Pair keys = x25519_generate();
  PeerNamespace peer(keys.public_key, OUR_PORT);
  EngineSide side(keys, peer, std::chrono::seconds(25));

  std::uint16_t seq = 0;
  for (std::size_t payload : {0, 1, 15, 16, 17, 100, 1000, 1372}) {
    ++seq;
    side.send_packet(echo_packet("10.66.0.2", "10.66.0.1", {false, 0x4b1d, seq, payload}));
    EXPECT_TRUE(side.run_until(reply_to(0x4b1d, seq, payload, WgResultKind::ToTunnelV4, "10.66.0.1")))
        << "IPv4 payload " << payload;
    side.send_packet(echo_packet("fd66::2", "fd66::1", {false, 0x4b1d, seq, payload}));
    EXPECT_TRUE(side.run_until(reply_to(0x4b1d, seq, payload, WgResultKind::ToTunnelV6, "fd66::1")))
        << "IPv6 payload " << payload;
  }
  EXPECT_EQ(side.initiations_sent, 1);
  EXPECT_TRUE(side.errors.empty()) << side.errors.front();
}

TEST(WireguardGo, WeRekeyAfterRekeyAfterTimeAndKeepTalking) {
  const X25519Pair keys = x25519_generate();
  PeerNamespace peer(keys.public_key, OUR_PORT);
  ManualClock clock;  // our engine's time; the peer keeps its own
  EngineSide side(keys, peer, std::chrono::seconds(25), &clock);
  auto echo = [&](std::uint16_t seq) {
    side.send_packet(echo_packet("10.66.0.2", "10.66.0.1", {false, 7, seq, 56}));
    return side.run_until(reply_to(7, seq, 56, WgResultKind::ToTunnelV4, "10.66.0.1"));
  };
  ASSERT_TRUE(echo(1));
  const Keypair* first = side.tunnel().current_session();

  clock.advance(REKEY_AFTER_TIME + std::chrono::seconds(1));
  // The next keepalive or packet sent on the old session asks for a new one.
  side.run_until([](const WgResult&) { return false; }, [&] { return side.tunnel().current_session() != first; });
  EXPECT_EQ(side.initiations_sent, 2);
  EXPECT_TRUE(echo(2));
  // Past the first session's rejection time, the new one carries on.
  clock.advance(REJECT_AFTER_TIME - REKEY_AFTER_TIME);
  EXPECT_TRUE(echo(3));
  EXPECT_TRUE(side.errors.empty()) << side.errors.front();
}

// Answers every echo request until the ping command in the namespace ends; gives its exit status.
int answer_ping(EngineSide& side, const std::vector<std::string>& command) {
  const pid_t ping = PeerNamespace::spawn(command);
  int status = -1;
  auto ended = [&] { return waitpid(ping, &status, WNOHANG) == ping; };
  side.run_until(
      [&](const WgResult& r) {
        const Packet request(r.packet.begin(), r.packet.end());
        const auto echo = parse_echo(request);
        if (echo && !echo->reply) side.send_packet(echo_reply_to(request));
        return false;
      },
      ended);
  if (status == -1) {
    kill(ping, SIGKILL);
    waitpid(ping, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(WireguardGo, PeerInitiatesAndWeAnswerAsResponder) {
  const X25519Pair keys = x25519_generate();
  PeerNamespace peer(keys.public_key, OUR_PORT);
  EngineSide side(keys, peer, std::nullopt);

  EXPECT_EQ(answer_ping(side, {"ping", "-c", "3", "-i", "0.5", "-W", "20", "10.66.0.2"}), 0);
  EXPECT_EQ(answer_ping(side, {"ping", "-6", "-c", "3", "-i", "0.5", "-W", "20", "fd66::2"}), 0);
  EXPECT_EQ(side.initiations_sent, 0);
  EXPECT_TRUE(side.errors.empty()) << side.errors.front();
}

TEST(WireguardGo, PeerTakesOurCookieAndRetriesWithMac2) {
  const X25519Pair keys = x25519_generate();
  PeerNamespace peer(keys.public_key, OUR_PORT);
  EngineSide side(keys, peer, std::nullopt, nullptr, [] { return true; });

  // Under load the first initiation gets a cookie reply; the retry, about
  // REKEY_TIMEOUT later, carries mac2 and is answered.
  EXPECT_EQ(answer_ping(side, {"ping", "-c", "1", "-W", "30", "10.66.0.2"}), 0);
  EXPECT_EQ(side.cookies_sent, 1);
  EXPECT_EQ(side.initiations_sent, 0);
  EXPECT_TRUE(side.errors.empty()) << side.errors.front();
}

}  // namespace
}  // namespace kelvo::wireguard::testing
