#include "kelvo/dns/dns_proxy.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <future>
#include <thread>

#include "kelvo/common/error.hpp"
#include "kelvo/common/runtime.hpp"
#include "kelvo/test_support/log_capture.hpp"
#include "kelvo/test_support/netns.hpp"

namespace kelvo::dns {
namespace {

namespace asio = boost::asio;
using ::testing::Contains;

sockaddr_in v4(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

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
  int fd = socket(reinterpret_cast<const sockaddr*>(&a)->sa_family, SOCK_DGRAM, 0);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int udp_socket(const char* ip, uint16_t port) { return bound_udp(v4(ip, port)); }

// A resolver stand-in on 127.0.0.1:5300 (or `fd`): "silent..." gets no
// answer, "size..." gets its own length in decimal, "big" gets 4096 bytes,
// "huge" 4097, anything else comes back prefixed with "R:". It keeps the
// length of every query that is not silent.
struct FakeUpstream {
  explicit FakeUpstream(int bound = udp_socket("127.0.0.1", 5300)) : fd(bound) {}
  std::vector<std::size_t> sizes() {
    std::lock_guard lock(seen_lock);
    return seen;
  }
  int fd;
  std::atomic<bool> stop{false};
  std::mutex seen_lock;
  std::vector<std::size_t> seen;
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
      if (q.rfind("silent", 0) == 0) continue;
      {
        std::lock_guard lock(seen_lock);
        seen.push_back(q.size());
      }
      std::string reply = q.rfind("size", 0) == 0 ? std::to_string(q.size())
                          : q == "big"            ? std::string(4096, 'b')
                          : q == "huge"           ? std::string(4097, 'h')
                                                  : "R:" + q;
      sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }};
  ~FakeUpstream() {
    stop = true;
    th.join();
    close(fd);
  }
};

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

void send_query(int fd, const std::string& query) {
  auto to = v4("127.0.0.1", 53);
  sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// The next datagram on `fd`, waiting up to `wait_ms` for it.
std::optional<std::string> receive(int fd, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, wait_ms) <= 0) return std::nullopt;
  char buf[8192];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// Sends one query to the forwarder and waits up to `wait_ms` for a reply.
std::optional<std::string> ask(const std::string& query, int wait_ms = 3000) {
  int fd = udp_socket("127.0.0.1", 0);
  send_query(fd, query);
  std::optional<std::string> out = receive(fd, wait_ms);
  close(fd);
  return out;
}

// A query of exactly `n` bytes that the stand-in answers with its length.
std::string size_query(std::size_t n) { return "size" + std::string(n - 4, 'q'); }

// Waits, generously, until `line` has been logged.
bool logged_line(const test_support::LogCapture& log, const std::string& line) {
  for (int i = 0; i < 2000; ++i) {
    auto lines = log.lines();
    if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// This process's open descriptors and resident memory, from /proc. Both
// files are opened once, so a full descriptor table can still be read.
class ProcessUsage {
 public:
  ProcessUsage()
      : fd_dir_(open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
        status_(open("/proc/self/status", O_RDONLY | O_CLOEXEC)) {}
  ~ProcessUsage() {
    close(fd_dir_);
    close(status_);
  }
  std::size_t open_fds() const {
    lseek(fd_dir_, 0, SEEK_SET);
    std::size_t count = 0;
    alignas(dirent64) char buf[16384];
    for (;;) {
      long got = syscall(SYS_getdents64, fd_dir_, buf, sizeof buf);
      if (got <= 0) break;
      for (long at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
        if (entry->d_name[0] != '.') ++count;
        at += entry->d_reclen;
      }
    }
    return count;
  }
  std::size_t rss_kib() const {
    char buf[8192];
    ssize_t n = pread(status_, buf, sizeof buf - 1, 0);
    if (n <= 0) return 0;
    std::string status(buf, static_cast<std::size_t>(n));
    std::size_t at = status.find("VmRSS:");
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6));
  }

 private:
  int fd_dir_;
  int status_;
};

// The soft descriptor limit raised to the hard one while it lives, so that
// a forwarder without a bound of its own could take far more than it should.
class OpenFilesRaised {
 public:
  OpenFilesRaised() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit raised = saved_;
    raised.rlim_cur = raised.rlim_max;
    setrlimit(RLIMIT_NOFILE, &raised);
  }
  ~OpenFilesRaised() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

class DnsProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    netns_.emplace();
    runtime_ = std::make_unique<Runtime>(2);
  }
  void start(const std::string& upstream) {
    asio::co_spawn(runtime_->workers(), run_dns_proxy(parse_socket_addr(upstream)), [this](std::exception_ptr e) {
      if (e) failure_.set_value(e);
    });
    // Wait until the port is bound, without racing the forwarder for it.
    for (int i = 0; i < 500 && !udp_port_bound(53); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::optional<test_support::NetnsScope> netns_;
  std::unique_ptr<Runtime> runtime_;
  std::promise<std::exception_ptr> failure_;
};

TEST_F(DnsProxy, ForwardsQueriesAndRepliesUnchanged) {
  FakeUpstream upstream;
  std::optional<std::string> hello, empty, big;
  auto lines = test_support::logged([&] {
    start("127.0.0.1:5300");
    hello = ask("hello");
    empty = ask("");
    big = ask("big");
  });
  EXPECT_EQ(hello, "R:hello");
  EXPECT_EQ(empty, "R:");
  EXPECT_EQ(big, std::string(4096, 'b'));
  EXPECT_THAT(lines, Contains("INFO kelvo_cli::dns_proxy: DNS proxy listening on 127.0.0.1:53 upstream=127.0.0.1:5300"));
}

TEST_F(DnsProxy, SilentUpstreamTimesOutWithoutBlockingOthers) {
  FakeUpstream upstream;
  start("127.0.0.1:5300");
  std::optional<std::string> other, late;
  auto lines = test_support::logged([&] {
    int fd = udp_socket("127.0.0.1", 40053);
    send_query(fd, "silent");
    other = ask("other");
    late = receive(fd, 7000);  // nothing ever comes back for it
    close(fd);
  });
  EXPECT_EQ(other, "R:other");
  EXPECT_EQ(late, std::nullopt);
  EXPECT_THAT(lines,
              Contains("DEBUG kelvo_cli::dns_proxy: DNS forward 127.0.0.1:40053 → 127.0.0.1:5300: upstream timeout"));
}

// Any local process can send at any rate: against an upstream that never
// answers, the forwarder's descriptors and memory stay bounded, its drops
// are logged without a line per datagram, and it answers again afterwards.
TEST_F(DnsProxy, FloodAgainstSilentUpstreamStaysBounded) {
  constexpr int FLOOD = 30000;
  // A query task holds one socket and some 14 KiB: the forwarder's 512 come
  // to about 520 descriptors and 7 MiB, while without a bound the flood takes
  // every descriptor the process may have and hundreds of MiB.
  constexpr std::size_t FDS_MORE_MAX = 1000;
  constexpr std::size_t RSS_MORE_MAX_KIB = 64 * 1024;
  FakeUpstream upstream;
  OpenFilesRaised raised;
  std::size_t fds_before = 0, rss_before = 0;
  std::atomic<std::size_t> fds_peak = 0, rss_peak = 0;
  std::optional<std::string> answer;
  std::chrono::steady_clock::time_point began;
  auto lines = test_support::logged([&] {
    start("127.0.0.1:5300");
    ProcessUsage usage;
    fds_before = usage.open_fds();
    rss_before = usage.rss_kib();
    began = std::chrono::steady_clock::now();

    // Sampled while the flood arrives and the tasks it started wait.
    std::atomic<bool> flooding{true};
    std::thread sampler([&] {
      while (flooding) {
        fds_peak = std::max<std::size_t>(fds_peak, usage.open_fds());
        rss_peak = std::max<std::size_t>(rss_peak, usage.rss_kib());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    // At most 10,000 a second, so that the listening socket's queue does not drop them first.
    int flood = udp_socket("127.0.0.1", 40054);
    for (int i = 0; i < FLOOD; ++i) {
      send_query(flood, "silent");
      if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    close(flood);
    flooding = false;
    sampler.join();

    // Answered again once the flood's queries have timed out.
    for (int i = 0; i < 60 && !answer; ++i) answer = ask("hello", 1000);
  });
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);

  EXPECT_LT(fds_peak, fds_before + FDS_MORE_MAX);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow memory and freed-block quarantine are no measure of the forwarder's.
  EXPECT_LT(rss_peak, rss_before + RSS_MORE_MAX_KIB);
#endif
  EXPECT_EQ(answer, "R:hello");
  std::vector<std::string> drops;
  for (const auto& line : lines)
    if (line.rfind("DEBUG kelvo_cli::dns_proxy: DNS query from ", 0) == 0) drops.push_back(line);
  ASSERT_FALSE(drops.empty());
  EXPECT_EQ(drops[0],
            "DEBUG kelvo_cli::dns_proxy: DNS query from 127.0.0.1:40054 dropped: 512 queries in flight "
            "(1 dropped so far)");
  // At most one line a second.
  EXPECT_LE(drops.size(), static_cast<std::size_t>(seconds.count()) + 1) << drops.back();
}

// A datagram longer than the 4096-byte limit is dropped, never passed on cut;
// one of exactly the limit goes through whole.
TEST_F(DnsProxy, OversizedQueryIsNotForwarded) {
  FakeUpstream upstream;
  std::optional<std::string> first, second;
  const std::string line =
      "DEBUG kelvo_cli::dns_proxy: DNS query from 127.0.0.1:40055 dropped: longer than 4096 bytes (1 dropped so far)";
  auto lines = test_support::logged([&] {
    start("127.0.0.1:5300");
    int fd = udp_socket("127.0.0.1", 40055);
    send_query(fd, size_query(4097));
    send_query(fd, size_query(4096));
    first = receive(fd, 3000);
    second = receive(fd, 0);
    close(fd);
  });
  EXPECT_EQ(first, "4096");
  EXPECT_EQ(second, std::nullopt);
  EXPECT_EQ(upstream.sizes(), std::vector<std::size_t>{4096});
  // Logged before the next datagram was even received.
  EXPECT_THAT(lines, Contains(line));
}

TEST_F(DnsProxy, OversizedReplyIsNotPassedOn) {
  FakeUpstream upstream;
  std::vector<std::string> got;
  bool dropped = false;
  {
    test_support::LogCapture log;
    start("127.0.0.1:5300");
    int fd = udp_socket("127.0.0.1", 40056);
    send_query(fd, "huge");
    send_query(fd, "hello");
    while (auto reply = receive(fd, got.empty() ? 3000 : 0)) got.push_back(*reply);
    dropped = logged_line(log,
                          "DEBUG kelvo_cli::dns_proxy: DNS forward 127.0.0.1:40056 → 127.0.0.1:5300: upstream reply "
                          "longer than 4096 bytes");
    // Its task has ended: whatever it was to send has been sent.
    while (auto reply = receive(fd, 0)) got.push_back(*reply);
    close(fd);
  }
  EXPECT_TRUE(dropped);
  EXPECT_EQ(got, std::vector<std::string>{"R:hello"});
}

TEST_F(DnsProxy, Ipv6UpstreamIsAsked) {
  FakeUpstream upstream(bound_udp(v6_loopback(5300)));
  ASSERT_GE(upstream.fd, 0);
  start("[::1]:5300");
  EXPECT_EQ(ask("hello"), "R:hello");
}

TEST_F(DnsProxy, PortInUseEndsAtOnce) {
  int taken = udp_socket("127.0.0.1", 53);
  ASSERT_GE(taken, 0);
  asio::co_spawn(runtime_->workers(), run_dns_proxy(parse_socket_addr("127.0.0.1:5300")),
                 [this](std::exception_ptr e) { failure_.set_value(e); });
  auto fut = failure_.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  try {
    std::rethrow_exception(fut.get());
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"bind 127.0.0.1:53 (need admin? port already in use?)",
                                                   "Address already in use (os error 98)"}));
  }
  close(taken);
}

}  // namespace
}  // namespace kelvo::dns
