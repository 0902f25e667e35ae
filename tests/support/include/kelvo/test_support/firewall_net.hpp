// Two network namespaces of the test's own for the firewall's tests: the
// client (the test's thread, where the filters are set) and a peer that
// answers, joined by three veth links:
//
//   client c0 192.168.77.2 fd00:77::2 ---- s0 peer: 192.168.77.1 (LAN), 198.51.100.1
//                                              (not permitted), 203.0.113.7 (relay),
//                                              CGNAT 100.64.0.1, fd00:77::1
//   client t0 198.18.0.2 fd00:18::2   ---- t1 peer: 198.18.0.1, fd00:18::1 (the "tunnel")
//   client u1 192.168.88.2            ---- u2 peer: 192.168.88.1 (a second underlay)
//
// The peer listens on TCP and UDP ports 53, 54 and 7000 of every address;
// the client on 127.0.0.1:7000. Traffic is real: a TCP connect, a UDP
// datagram the listener receives, an ICMP echo and its reply, and messages
// both ways on connections opened before the filters change. The fixture
// refuses to run in the machine's own namespace.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kelvo/test_support/flows.hpp"
#include "kelvo/test_support/netns.hpp"
#include "kelvo/test_support/process.hpp"

namespace kelvo::test_support {

enum class Probe { Tcp, Udp, Ping };

struct Traffic {
  Probe probe;
  std::string ip;
  std::uint16_t port;  // none for a ping
  bool reaches;
};

// The same destination by every probe.
inline std::vector<Traffic> all_probes(const std::string& ip, bool reaches) {
  return {{Probe::Tcp, ip, 7000, reaches}, {Probe::Udp, ip, 7000, reaches}, {Probe::Ping, ip, 0, reaches}};
}

inline std::vector<Traffic> joined(std::initializer_list<std::vector<Traffic>> parts) {
  std::vector<Traffic> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A TCP connection and a connected UDP socket of the client's to one peer address.
struct OpenFlows {
  std::string ip;
  std::uint16_t port;
  Flow tcp;
  Flow udp;
};

class FirewallNamespaces : public ::testing::Test {
 protected:
  static constexpr std::uint16_t PORTS[] = {53, 54, 7000};

  void SetUp() override {
    ASSERT_FALSE(in_initial_netns()) << "refusing to change firewall rules in the machine's namespace";
    for (auto [ours, theirs] : {std::pair{"c0", "s0"}, std::pair{"t0", "t1"}, std::pair{"u1", "u2"}}) {
      ASSERT_NO_FATAL_FAILURE(here({"ip", "link", "add", ours, "type", "veth", "peer", "name", theirs, "netns", peer_.path()}));
    }
    const std::vector<std::vector<std::string>> client = {
        {"ip", "addr", "add", "192.168.77.2/24", "dev", "c0"}, {"ip", "-6", "addr", "add", "fd00:77::2/64", "dev", "c0", "nodad"},
        {"ip", "addr", "add", "198.18.0.2/24", "dev", "t0"},   {"ip", "-6", "addr", "add", "fd00:18::2/64", "dev", "t0", "nodad"},
        {"ip", "addr", "add", "192.168.88.2/24", "dev", "u1"}, {"ip", "link", "set", "c0", "up"},
        {"ip", "link", "set", "t0", "up"},                     {"ip", "link", "set", "u1", "up"},
        {"ip", "route", "add", "198.51.100.0/24", "dev", "c0"}, {"ip", "route", "add", "203.0.113.0/24", "dev", "c0"},
        {"ip", "route", "add", "100.64.0.0/24", "dev", "c0"}};
    for (const auto& argv : client) ASSERT_NO_FATAL_FAILURE(here(argv));
    const std::vector<std::vector<std::string>> peer = {
        {"ip", "addr", "add", "192.168.77.1/24", "dev", "s0"}, {"ip", "addr", "add", "198.51.100.1/24", "dev", "s0"},
        {"ip", "addr", "add", "203.0.113.7/24", "dev", "s0"},  {"ip", "addr", "add", "100.64.0.1/24", "dev", "s0"},
        {"ip", "-6", "addr", "add", "fd00:77::1/64", "dev", "s0", "nodad"}, {"ip", "addr", "add", "198.18.0.1/24", "dev", "t1"},
        {"ip", "-6", "addr", "add", "fd00:18::1/64", "dev", "t1", "nodad"}, {"ip", "addr", "add", "192.168.88.1/24", "dev", "u2"},
        {"ip", "link", "set", "s0", "up"}, {"ip", "link", "set", "t1", "up"}, {"ip", "link", "set", "u2", "up"}};
    for (const auto& argv : peer) {
      const ProcessResult r = peer_.run(argv);
      ASSERT_EQ(r.status, 0) << fmt::format("{}: {}", fmt::join(argv, " "), r.err);
    }
    for (std::uint16_t port : PORTS) {
      tcp_[port] = listen_any(peer_.socket(AF_INET6, SOCK_STREAM), port);
      udp_[port] = listen_any(peer_.socket(AF_INET6, SOCK_DGRAM), port);
    }
    local_tcp_ = listen_loopback(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), SOCK_STREAM);
    local_udp_ = listen_loopback(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), SOCK_DGRAM);
  }

  void TearDown() override {
    for (auto [port, fd] : tcp_) ::close(fd);
    for (auto [port, fd] : udp_) ::close(fd);
    ::close(local_tcp_);
    ::close(local_udp_);
  }

  static std::string ruleset() { return run_process({"nft", "list", "ruleset"}).out; }

  // Every row of `expected`, each checked by its probe.
  void expect_traffic(const std::vector<Traffic>& expected) {
    std::vector<std::pair<const Traffic*, int>> connects;
    for (const Traffic& t : expected) {
      SCOPED_TRACE(describe(t));
      switch (t.probe) {
        case Probe::Udp: EXPECT_EQ(udp_reaches(t.ip, t.port), t.reaches); break;
        case Probe::Ping: EXPECT_EQ(ping_reaches(t.ip), t.reaches); break;
        case Probe::Tcp: connects.emplace_back(&t, start_connect(t.ip, t.port)); break;
      }
    }
    // All connects at once: those that must succeed get a generous limit,
    // and a blocked one, whose first packet never leaves, one more second.
    wait_connects(connects, true, std::chrono::seconds(20));
    wait_connects(connects, false, std::chrono::seconds(1));
    for (auto [t, fd] : connects) {
      int err = -1;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      pollfd p{fd, POLLOUT, 0};
      const bool connected = ::poll(&p, 1, 0) == 1 && err == 0;
      EXPECT_EQ(connected, t->reaches) << describe(*t);
      ::close(fd);
    }
  }

  OpenFlows open_flows(const std::string& ip, std::uint16_t port) {
    const auto to = SocketAddress::of(ip, port);
    return {ip, port, Flow::tcp(tcp_.at(port), to), Flow::udp(udp_.at(port), to)};
  }

  // Each row's flows carry a message each way, or nothing at all.
  static void expect_carried(const std::vector<std::pair<const OpenFlows*, bool>>& rows) {
    std::vector<ExpectedFlow> flows;
    for (auto [f, carries] : rows) {
      const Delivery d{carries, carries};
      flows.push_back({&f->tcp, d});
      flows.push_back({&f->udp, d});
    }
    // Long enough for a TCP connection's retransmission, backed off while it was blocked.
    const auto got = exchange(flows, std::chrono::seconds(60), std::chrono::seconds(2));
    for (std::size_t i = 0; i < flows.size(); ++i) {
      const OpenFlows& f = *rows[i / 2].first;
      const Delivery& d = got[i];
      EXPECT_EQ(d, flows[i].expected) << fmt::format("{} {} {}: to the peer {}, to the client {}", i % 2 ? "udp" : "tcp",
                                                     f.ip, f.port, d.to_server, d.to_client);
    }
  }

  NetnsScope client_;  // first: everything below lives in it or beside it
  PeerNetns peer_;

 private:
  static void here(const std::vector<std::string>& argv) {
    const ProcessResult r = run_process(argv);
    ASSERT_EQ(r.status, 0) << fmt::format("{}: {}", fmt::join(argv, " "), r.err);
  }

  static std::string describe(const Traffic& t) {
    const char* name = t.probe == Probe::Tcp ? "tcp" : t.probe == Probe::Udp ? "udp" : "ping";
    return fmt::format("{} {} {} should {}", name, t.ip, t.port, t.reaches ? "reach" : "be blocked");
  }

  static int listen_any(int fd, std::uint16_t port) {
    const int both = 0, reuse = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &both, sizeof both);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
    int type = 0;
    socklen_t len = sizeof type;
    ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd, 64), 0);
    }
    return fd;
  }

  static int listen_loopback(int fd, int type) {
    sockaddr_in a = loopback_v4(7000);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd, 64), 0);
    }
    return fd;
  }

  static sockaddr_storage address(const std::string& ip, std::uint16_t port, socklen_t& len) {
    sockaddr_storage s{};
    if (ip.find(':') == std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in*>(&s);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&s);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
      len = sizeof *a;
    }
    return s;
  }

  // The datagram leaves, or the send is refused on the spot, as a blocked one is.
  bool udp_reaches(const std::string& ip, std::uint16_t port) {
    socklen_t len = 0;
    const sockaddr_storage to = address(ip, port, len);
    const int fd = ::socket(to.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const std::string payload = fmt::format("probe {} {} {}", ip, port, ++probes_);
    const bool sent = ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), len) ==
                      static_cast<ssize_t>(payload.size());
    const int err = errno;
    ::close(fd);
    if (!sent) {
      EXPECT_EQ(err, EPERM) << "a send refused for another reason";
      return false;
    }
    const int listener = ip == "127.0.0.1" ? local_udp_ : udp_.at(port);
    timeval limit{20, 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[256];
    for (ssize_t n; (n = ::recv(listener, buf, sizeof buf, 0)) >= 0;) {
      if (std::string(buf, static_cast<std::size_t>(n)) == payload) return true;
    }
    return false;
  }

  // One ICMP echo: its reply comes back, or the send is refused on the spot.
  // (ping(1) would wait out its whole limit for a refused send.)
  bool ping_reaches(const std::string& ip) {
    socklen_t len = 0;
    const sockaddr_storage to = address(ip, 0, len);
    const bool v6 = to.ss_family == AF_INET6;
    const int fd = ::socket(to.ss_family, SOCK_RAW | SOCK_CLOEXEC, v6 ? int{IPPROTO_ICMPV6} : int{IPPROTO_ICMP});
    const auto id = static_cast<std::uint16_t>(::getpid() + ++probes_);
    std::uint8_t echo[16] = {static_cast<std::uint8_t>(v6 ? 128 : 8), 0, 0, 0, static_cast<std::uint8_t>(id >> 8),
                             static_cast<std::uint8_t>(id), 0, 1, 'k', 'e', 'l', 'v', 'o', 'f', 'w', '!'};
    if (!v6) {
      // The kernel sums ICMPv6 itself, not ICMP.
      std::uint32_t sum = 0;
      for (std::size_t i = 0; i < sizeof echo; i += 2) sum += std::uint32_t{echo[i]} << 8 | echo[i + 1];
      while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
      echo[2] = static_cast<std::uint8_t>(~sum >> 8);
      echo[3] = static_cast<std::uint8_t>(~sum);
    }
    if (::sendto(fd, echo, sizeof echo, 0, reinterpret_cast<const sockaddr*>(&to), len) < 0) {
      EXPECT_EQ(errno, EPERM) << "a send refused for another reason";
      ::close(fd);
      return false;
    }
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::uint8_t buf[1500];
    bool replied = false;
    for (ssize_t n; !replied && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) {
      // IPv4 raw sockets hand over the IP header too.
      const std::size_t at = v6 ? 0 : (buf[0] & 0x0F) * 4u;
      replied = static_cast<std::size_t>(n) >= at + 8 && buf[at] == (v6 ? 129 : 0) && buf[at + 4] == echo[4] &&
                buf[at + 5] == echo[5];
    }
    ::close(fd);
    return replied;
  }

  static int start_connect(const std::string& ip, std::uint16_t port) {
    socklen_t len = 0;
    const sockaddr_storage to = address(ip, port, len);
    const int fd = ::socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&to), len);
    return fd;
  }

  // Waits until every connect expected to be `reaching` has ended, or `limit`.
  static void wait_connects(const std::vector<std::pair<const Traffic*, int>>& connects, bool reaching,
                            std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      std::vector<pollfd> waiting;
      for (auto [t, fd] : connects) {
        pollfd p{fd, POLLOUT, 0};
        if (t->reaches == reaching && ::poll(&p, 1, 0) == 0) waiting.push_back(p);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (waiting.empty() || left.count() <= 0) return;
      ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
    }
  }

  std::map<std::uint16_t, int> tcp_;
  std::map<std::uint16_t, int> udp_;
  int local_tcp_ = -1;
  int local_udp_ = -1;
  int probes_ = 0;
};

}  // namespace kelvo::test_support
