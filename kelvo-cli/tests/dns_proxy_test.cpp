#include "kelvo/cli/dns_proxy.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <future>
#include <thread>

#include "kelvo/common/error.hpp"
#include "kelvo/common/log.hpp"
#include "kelvo/common/runtime.hpp"
#include "kelvo/test_support/netns.hpp"

namespace kelvo::cli {
namespace {

namespace asio = boost::asio;

// IPv4 socket address with the port in network byte order, ready for bind and sendto.
sockaddr_in v4(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// The IPv6 loopback [::1] at the given port, used only by the IPv6 upstream test.
sockaddr_in6 v6_loopback(uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  a.sin6_addr = in6addr_loopback;
  return a;
}

// A UDP socket bound to `a`, or -1.
template <class Addr>
int bound_udp(const Addr& a) {
  // The family is read back from the address itself, so one template serves sockaddr_in and
  // sockaddr_in6, and sizeof a gives the matching length for bind.
  int fd = socket(reinterpret_cast<const sockaddr*>(&a)->sa_family, SOCK_DGRAM, 0);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Port 0 lets the kernel pick a free port, which is how ask() gets a reply address of its own.
int udp_socket(const char* ip, uint16_t port) { return bound_udp(v4(ip, port)); }

// A resolver stand-in on 127.0.0.1:5300 (or `fd`): "silent..." gets no
// answer, "big" gets 4096 bytes, anything else comes back prefixed with "R:".
struct FakeUpstream {
  // The default binds the usual upstream port; the IPv6 test passes in a socket of its own, and
  // either way the fake closes it on destruction.
  explicit FakeUpstream(int bound = udp_socket("127.0.0.1", 5300)) : fd(bound) {}
  int fd;
  std::atomic<bool> stop{false};
  // The thread is declared after fd and stop, so it starts only once both are set. The 100 ms poll
  // timeout lets the destructor's stop flag be seen even when no query arrives.
  std::thread th{[this] {
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[8192];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      std::string q(buf, static_cast<size_t>(n));
      // A query starting with silent is read and dropped, which is what lets the forwarder's
      // upstream timeout be exercised.
      if (q.rfind("silent", 0) == 0) continue;
      // The reply goes back to the address the query came from, so it is the forwarder's outgoing
      // socket that receives it; the 4096-byte answer checks that large replies pass whole.
      std::string reply = q == "big" ? std::string(4096, 'b') : "R:" + q;
      sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }};
  ~FakeUpstream() {
    stop = true;
    // Join before close, so the thread never polls a descriptor that is already closed.
    th.join();
    close(fd);
  }
};

// Scans /proc/net/udp for any socket whose local address ends in the port in upper-case hex; 53
// gives :0035. The size check requires an address in front of the colon.
bool udp_port_bound(uint16_t port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::string suffix = fmt::format(":{:04X}", port);
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.size() > suffix.size() && local.substr(local.size() - suffix.size()) == suffix) return true;
  }
  return false;
}

// Sends one query to the forwarder and waits up to `wait_ms` for a reply.
std::optional<std::string> ask(const std::string& query, int wait_ms = 3000) {
  // A socket on an ephemeral loopback port gives the reply a fixed place to arrive; nullopt means
  // nothing came within wait_ms.
  int fd = udp_socket("127.0.0.1", 0);
  auto to = v4("127.0.0.1", 53);
  sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  std::optional<std::string> out;
  if (poll(&p, 1, wait_ms) > 0) {
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n >= 0) out = std::string(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

class DnsProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    netns_.emplace();
    // Debug level, so that the forwarder's DEBUG timeout line can be captured; then a runtime of
    // two workers.
    log::install(log::Filter::build("", log::Level::Debug, nullptr), false);
    runtime_ = std::make_unique<Runtime>(2);
  }
  void start(const std::string& upstream) {
    // This handler fulfils failure_ only when the forwarder ends with an exception; a forwarder
    // that is still running leaves it unset.
    asio::co_spawn(runtime_->workers(), run_dns_proxy(parse_socket_addr(upstream)), [this](std::exception_ptr e) {
      if (e) failure_.set_value(e);
    });
    // Wait until the port is bound, without racing the forwarder for it.
    for (int i = 0; i < 500 && !udp_port_bound(53); ++i) {
      // Up to 500 × 10 ms, about 5 s. If the port never shows up, the test carries on and its own
      // checks fail instead.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::optional<test_support::NetnsScope> netns_;
  std::unique_ptr<Runtime> runtime_;
  std::promise<std::exception_ptr> failure_;
};

TEST_F(DnsProxy, ForwardsQueriesAndRepliesUnchanged) {
  FakeUpstream upstream;
  ::testing::internal::CaptureStdout();
  // Capturing starts before start() so that the listening line, logged once the forwarder has
  // bound, is caught.
  start("127.0.0.1:5300");
  EXPECT_EQ(ask("hello"), "R:hello");
  // An empty datagram is forwarded too and comes back as the bare prefix.
  EXPECT_EQ(ask(""), "R:");
  EXPECT_EQ(ask("big"), std::string(4096, 'b'));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(" INFO kelvo_cli::dns_proxy: DNS proxy listening on 127.0.0.1:53 upstream=127.0.0.1:5300\n"),
            std::string::npos)
      << out;
}

TEST_F(DnsProxy, SilentUpstreamTimesOutWithoutBlockingOthers) {
  FakeUpstream upstream;
  start("127.0.0.1:5300");
  ::testing::internal::CaptureStdout();
  int fd = udp_socket("127.0.0.1", 40053);
  auto to = v4("127.0.0.1", 53);
  sendto(fd, "silent", 6, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // Answered while the silent query is still pending, which shows that one waiting upstream does
  // not hold up other clients.
  EXPECT_EQ(ask("other"), "R:other");
  pollfd p{fd, POLLIN, 0};
  // Seven seconds without any reply: the forwarder gives up on the query after its upstream
  // timeout and sends the client nothing.
  EXPECT_EQ(poll(&p, 1, 7000), 0);  // nothing ever comes back for it
  close(fd);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("DEBUG kelvo_cli::dns_proxy: DNS forward 127.0.0.1:40053 → 127.0.0.1:5300: upstream timeout\n"),
            std::string::npos)
      << out;
}

TEST_F(DnsProxy, Ipv6UpstreamIsAsked) {
  // The upstream listens only on [::1]:5300; ASSERT_GE stops the test if that bind failed.
  FakeUpstream upstream(bound_udp(v6_loopback(5300)));
  ASSERT_GE(upstream.fd, 0);
  start("[::1]:5300");
  EXPECT_EQ(ask("hello"), "R:hello");
}

TEST_F(DnsProxy, PortInUseEndsAtOnce) {
  int taken = udp_socket("127.0.0.1", 53);
  ASSERT_GE(taken, 0);
  // Unlike start(), this handler sets the promise on any ending, so the wait below also sees a run
  // that ended without an exception.
  asio::co_spawn(runtime_->workers(), run_dns_proxy(parse_socket_addr("127.0.0.1:5300")),
                 [this](std::exception_ptr e) { failure_.set_value(e); });
  auto fut = failure_.get_future();
  // The forwarder must end within 10 s instead of retrying the bind.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  try {
    std::rethrow_exception(fut.get());
  } catch (const Error& e) {
    // The chain puts the context line with the address first and the system error second.
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"bind 127.0.0.1:53 (need admin? port already in use?)",
                                                   "Address already in use (os error 98)"}));
  }
  close(taken);
}

}  // namespace
}  // namespace kelvo::cli
