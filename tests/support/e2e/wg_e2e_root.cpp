// `kelvo-cli wg` end to end: the client in one network namespace, the test
// relay and server in a second, wireguard-go in a third (tests/support/e2e-net),
// traffic through the real TUN device, the relay session and a real
// WireGuard peer. Each test owns its namespaces and removes them, also when
// it fails.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "kelvo/common/error.hpp"
#include "kelvo/test_support/flows.hpp"
#include "kelvo/test_support/netns.hpp"
#include "kelvo/test_support/process.hpp"

namespace kelvo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using test_support::Child;
using test_support::loopback_v4;
using test_support::run_process;

const std::string PEER_TUNNEL_IP = "10.77.0.1";
constexpr auto BRING_UP_LIMIT = 30s;
constexpr auto RECOVERY_LIMIT = 60s;

std::string read_file(const fs::path& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// True once `log` holds `needle` at least `times` times; false after `limit`.
bool wait_for_log(const fs::path& log, std::string_view needle, std::chrono::seconds limit, std::size_t times = 1) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (count_of(read_file(log), needle) < times) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

void run_or_throw(const std::vector<std::string>& argv) {
  auto r = run_process(argv);
  if (r.status != 0) throw Error(fmt::format("`{}` exited with {}: {}{}", fmt::join(argv, " "), r.status, r.out, r.err));
}

// A socket of the named network namespace: made on a thread that entered it.
int socket_in(const std::string& netns, int type) {
  int fd = -1;
  int err = 0;
  std::thread([&] {
    int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) < 0) {
      err = errno;
    } else {
      fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
      if (fd < 0) err = errno;
    }
    if (ns >= 0) ::close(ns);
  }).join();
  if (fd < 0) throw Error::from_errno(err).context("socket in " + netns);
  return fd;
}

// Three namespaces, the test relay (with a control socket) and the peer.
class Tunnel : public ::testing::Test {
 protected:
  // Until the wg handler is built, the binary answers every `wg` with this.
  void SetUp() override {
    if (run_process({KELVO_CLI_BIN, "wg", "--config", "/dev/null"}).err == "Error: `wg` is not built yet\n")
      GTEST_SKIP() << "`wg` is not built yet";
  }

  void start(const std::vector<std::string>& relay_args = {}) {
    dir_ = fs::temp_directory_path() / name_;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    run_or_throw({KELVO_E2E_NET, "up", name_});
    std::vector<std::string> relay = {KELVO_E2E_NET, "relay", name_, dir_.string(), KELVO_TEST_RELAY_BIN,
                                      "--control", (dir_ / "control").string()};
    relay.insert(relay.end(), relay_args.begin(), relay_args.end());
    run_or_throw(relay);
    run_or_throw({KELVO_E2E_NET, "peer", name_, dir_.string()});
  }

  void TearDown() override {
    if (HasFailure() && !dir_.empty()) {
      std::cout << "--- kelvo-cli log\n" << read_file(client_log()) << "--- relay log\n"
                << read_file(dir_ / "relay.log");
    }
    client_.reset();
    run_process({KELVO_E2E_NET, "down", name_});
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  void start_client(const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {"ip", "netns", "exec", name_ + "-c", KELVO_CLI_BIN, "wg", "--config",
                                     (dir_ / "client.json").string(), "--wg-tun-name", name_ + "t"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    client_.emplace(argv, client_log());
    const auto deadline = std::chrono::steady_clock::now() + BRING_UP_LIMIT;
    while (count_of(log(), "WG-mode: TUN device up") == 0) {
      ASSERT_FALSE(client_->wait(100ms).has_value()) << "kelvo-cli ended early";
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no TUN device";
    }
  }

  fs::path client_log() const { return dir_ / "client.log"; }
  std::string log() const { return read_file(client_log()); }

  void control(const std::string& command) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strncpy(to.sun_path, (dir_ / "control").c_str(), sizeof to.sun_path - 1);
    auto sent = ::sendto(fd, command.data(), command.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
    ASSERT_EQ(sent, static_cast<ssize_t>(command.size())) << "control " << command;
  }

  // Replies to `count` pings to the peer's tunnel address, or to `to`.
  int ping(int count, const std::string& interval = "0.2", const std::string& to = PEER_TUNNEL_IP) {
    auto r = run_process({"ip", "netns", "exec", name_ + "-c", "ping", "-n", "-q", "-c", std::to_string(count), "-i",
                          interval, "-W", "2", to});
    auto at = r.out.find(" received");
    if (at == std::string::npos) return 0;
    auto start = r.out.rfind(", ", at);
    return std::stoi(r.out.substr(start + 2, at - start - 2));
  }

  // True once one ping comes back; false after `limit`.
  bool ping_until(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ping(1) == 1) return true;
    }
    return false;
  }

  // A TCP connection of the client's namespace, made on a thread that entered
  // it; a failure comes back to the test rather than ending the process.
  test_support::Flow client_connection(int listener, const test_support::SocketAddress& at) const {
    std::optional<test_support::Flow> flow;
    std::exception_ptr failed;
    std::thread([&] {
      const int ns = ::open(("/run/netns/" + name_ + "-c").c_str(), O_RDONLY | O_CLOEXEC);
      try {
        if (ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0) flow.emplace(test_support::Flow::tcp(listener, at));
      } catch (...) {
        failed = std::current_exception();
      }
      if (ns >= 0) ::close(ns);
    }).join();
    if (failed) std::rethrow_exception(failed);
    if (!flow) throw Error("no connection through the tunnel");
    return std::move(*flow);
  }

  const std::string name_ = fmt::format("ke{}", ::getpid() % 100000000);
  fs::path dir_;
  std::optional<Child> client_;
};

TEST_F(Tunnel, PingsAndDnsGoThroughAndCtrlCEndsWithStatusZero) {
  start();
  // The fake upstream resolver listens inside the client's namespace.
  const int upstream = socket_in(name_ + "-c", SOCK_DGRAM);
  auto upstream_addr = loopback_v4(5353);
  ASSERT_EQ(::bind(upstream, reinterpret_cast<sockaddr*>(&upstream_addr), sizeof upstream_addr), 0);
  ASSERT_NO_FATAL_FAILURE(start_client({"--wg-dns-upstream", "127.0.0.1:5353"}));
  EXPECT_EQ(ping(3), 3);

  const std::string query = "\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x07" "example\x03" "com\x00\x00\x01\x00\x01"s;
  const std::string answer = "\x12\x34\x81\x80" + query.substr(4) + "answer"s;
  std::thread resolver([&] {
    char buf[512];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    timeval tv{20, 0};
    ::setsockopt(upstream, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto n = ::recvfrom(upstream, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n == static_cast<ssize_t>(query.size()) && std::string(buf, n) == query)
      ::sendto(upstream, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  });
  const int asker = socket_in(name_ + "-c", SOCK_DGRAM);
  auto forwarder = loopback_v4(53);
  timeval half_second{0, 500000};
  ::setsockopt(asker, SOL_SOCKET, SO_RCVTIMEO, &half_second, sizeof half_second);
  char reply[512];
  ssize_t n = -1;
  // The forwarder starts beside the run; ask until it answers.
  for (int i = 0; i < 40 && n < 0; ++i) {
    ::sendto(asker, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&forwarder), sizeof forwarder);
    n = ::recv(asker, reply, sizeof reply, 0);
  }
  resolver.join();
  ::close(asker);
  ::close(upstream);
  EXPECT_EQ(std::string(reply, n > 0 ? n : 0), answer);

  client_->signal(SIGINT);
  EXPECT_EQ(client_->wait(20s), std::optional<int>(0));
  EXPECT_EQ(count_of(log(), "Ctrl-C received, shutting down WG mode"), 1u) << log();
}

TEST_F(Tunnel, ATunDeviceThatGoesAwayEndsTheCommandWithItsError) {
  start();
  ASSERT_NO_FATAL_FAILURE(start_client({"--wg-no-dns-proxy"}));
  run_or_throw({"ip", "-n", name_ + "-c", "link", "del", name_ + "t"});
  EXPECT_EQ(client_->wait(20s), std::optional<int>(1)) << log();
  const std::string text = log();
  const std::string cause = "File descriptor in bad state (os error 77)";
  EXPECT_EQ(count_of(text, "WARN kelvo_cli::wg_cmd: TUN read error: " + cause + "\n"), 1u) << text;
  EXPECT_EQ(count_of(text, "INFO kelvo_cli::wg_cmd: tun\u2192kelvo pump exited: Err(tun read)\n"), 1u) << text;
  EXPECT_EQ(count_of(text, "\nError: tun read\n\nCaused by:\n    " + cause + "\n"), 1u) << text;
}

TEST_F(Tunnel, KilledPathReconnectsWhileTrafficContinues) {
  start({"--creds-twice"});
  ASSERT_NO_FATAL_FAILURE(start_client({"--wg-no-dns-proxy"}));
  ASSERT_TRUE(ping_until(10s));
  ASSERT_TRUE(wait_for_log(dir_ / "relay.log", "path 1 up", 20s)) << "both paths up";

  std::thread kill_path([&] {
    std::this_thread::sleep_for(1s);
    control("close-path 0");
  });
  const int replies = ping(20, "0.25");
  kill_path.join();
  EXPECT_TRUE(wait_for_log(client_log(), "WG-mode: path reconnected", 20s)) << log();
  EXPECT_GE(replies, 10) << "pings while path 0 was down";
  EXPECT_EQ(ping(3), 3);

  // Malformed frames are dropped one by one; the tunnel carries on.
  control("inject-malformed");
  EXPECT_TRUE(wait_for_log(client_log(), "deobfuscation failed for seq=", 10s)) << log();
  EXPECT_TRUE(wait_for_log(client_log(), "downlink E2E decrypt failed: replay detected", 10s)) << log();
  EXPECT_TRUE(ping_until(10s));
}

// The longest time between two consecutive replies of a `ping -D` run, and
// how many replies there were.
std::pair<double, int> longest_gap(const std::string& ping_output) {
  double longest = 0;
  double last = -1;
  int replies = 0;
  std::istringstream lines(ping_output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] != '[' || line.find(" bytes from ") == std::string::npos) continue;
    const double at = std::stod(line.substr(1, line.find(']') - 1));
    if (last >= 0) longest = std::max(longest, at - last);
    last = at;
    ++replies;
  }
  return {longest, replies};
}

// A relay that silently drops new connections costs each reconnect attempt
// the whole connect time-out; the other path carries the traffic meanwhile.
TEST_F(Tunnel, AReconnectToASilentRelayHoldsUpNoTraffic) {
  start();
  ASSERT_NO_FATAL_FAILURE(start_client({"--wg-no-dns-proxy"}));
  ASSERT_TRUE(ping_until(10s));
  ASSERT_TRUE(wait_for_log(dir_ / "relay.log", "path 1 up", 20s)) << "both paths up";

  // New connections to relay-b vanish inside the relays' namespace; its path goes.
  const std::vector<std::string> nft = {"ip", "netns", "exec", name_ + "-r", "nft"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), nft.begin(), nft.end());
    return args;
  };
  run_or_throw(with({"add", "table", "inet", "silent"}));
  run_or_throw(with({"add", "chain", "inet", "silent", "input", "{ type filter hook input priority 0 ; }"}));
  run_or_throw(with({"add", "rule", "inet", "silent", "input", "tcp", "dport", "8444", "tcp", "flags", "syn", "drop"}));
  control("close-path 1");

  auto r = run_process({"ip", "netns", "exec", name_ + "-c", "ping", "-n", "-D", "-c", "400", "-i", "0.1", "-W", "2",
                        PEER_TUNNEL_IP});
  auto [gap, replies] = longest_gap(r.out);
  EXPECT_GE(count_of(log(), "Path 1 reconnect attempt failed: "), 2u) << log();
  EXPECT_GE(replies, 390) << r.out;
  EXPECT_LE(gap, 0.5) << r.out;

  // Once new connections get through again, the path comes back.
  run_or_throw(with({"delete", "table", "inet", "silent"}));
  EXPECT_TRUE(wait_for_log(client_log(), "WG-mode: path reconnected path=1", RECOVERY_LIMIT)) << log();
}

TEST_F(Tunnel, RefusingEveryRelayEscalatesToASessionResetAndTrafficResumes) {
  start();
  ASSERT_NO_FATAL_FAILURE(start_client({"--wg-no-dns-proxy"}));
  ASSERT_TRUE(ping_until(10s));
  control("refuse");
  control("close-path all");
  ASSERT_TRUE(wait_for_log(client_log(), "Performing full session reset", RECOVERY_LIMIT)) << log();
  EXPECT_EQ(count_of(log(), "WG-mode: all paths down, escalating to reset_session"), 1u) << log();
  control("accept");
  EXPECT_TRUE(ping_until(RECOVERY_LIMIT)) << log();
}

TEST_F(Tunnel, ComesBackByItselfAfterAMinuteOfRefusedRelays) {
  start();
  ASSERT_NO_FATAL_FAILURE(start_client({"--wg-no-dns-proxy"}));
  ASSERT_TRUE(ping_until(10s));
  control("refuse-for 60");
  control("close-path all");
  std::this_thread::sleep_for(60s);
  EXPECT_GE(count_of(log(), "Performing full session reset"), 1u) << log();
  EXPECT_TRUE(ping_until(RECOVERY_LIMIT)) << log();
}

// Every path dropped at once under a TCP flow, twice each way. The paths
// come back after about a second and a half; the flow must be carrying again
// soon after, not held behind the numbers lost with the paths. The bound
// leaves room for one more doubling of TCP's retransmission timeout on a
// loaded machine, whose paths may take past the 3 s retransmission to come
// back. How much is lost with them varies, so one drop each way may miss a
// long hold.
TEST_F(Tunnel, ATcpFlowGoesOnSoonAfterEveryPathDropsAtOnce) {
  constexpr std::uint64_t MIB = 1 << 20;
  constexpr auto BACK_WITHIN = 8s;
  start();
  ASSERT_NO_FATAL_FAILURE(start_client({"--wg-no-dns-proxy"}));
  ASSERT_TRUE(ping_until(10s));
  const int listener = socket_in(name_ + "-p", SOCK_STREAM);
  const auto at = test_support::SocketAddress::of(PEER_TUNNEL_IP, 7001);
  ASSERT_EQ(::bind(listener, at.get(), at.size), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  std::size_t closes = 0;
  for (bool uplink : {true, false, true, false}) {
    SCOPED_TRACE(fmt::format("{} after {} drops", uplink ? "client to peer" : "peer to client", closes));
    ASSERT_TRUE(wait_for_log(dir_ / "relay.log", "path 0 up", 20s, closes + 1)) << "path 0 up";
    ASSERT_TRUE(wait_for_log(dir_ / "relay.log", "path 1 up", 20s, closes + 1)) << "path 1 up";
    const test_support::Flow flow = client_connection(listener, at);
    const int from = uplink ? flow.client() : flow.server();
    const int to = uplink ? flow.server() : flow.client();
    std::atomic<std::uint64_t> received = 0;
    std::thread sender([&] {
      const std::vector<char> chunk(64 * 1024, 'k');
      while (::send(from, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
    });
    std::thread receiver([&] {
      std::vector<char> buf(64 * 1024);
      for (ssize_t n; (n = ::recv(to, buf.data(), buf.size(), 0)) > 0;) received += n;
    });
    // True once `bytes` have arrived; false after `limit`.
    const auto arrived = [&](std::uint64_t bytes, auto limit) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (received < bytes) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
      }
      return true;
    };
    const bool flowing = arrived(8 * MIB, 20s);
    const std::uint64_t before = received;
    if (flowing) control("close-path all");
    ++closes;
    const bool back = flowing && arrived(before + 2 * MIB, BACK_WITHIN);
    const std::uint64_t after = received;
    ::shutdown(from, SHUT_RDWR);
    ::shutdown(to, SHUT_RDWR);
    sender.join();
    receiver.join();
    ASSERT_TRUE(flowing) << "the flow did not start";
    EXPECT_TRUE(back) << (after - before) << " bytes arrived in the " << BACK_WITHIN.count()
                      << " s after every path was closed";
  }
  ::close(listener);
}

// The kill switch beside a run: the relays' paths and what the tunnel carries
// go on when it is enabled, and again when it is enabled a second time,
// connections open before either included. The relays and the tunnel's own
// addresses are under the LAN rows (10.0.0.0/8): the traffic goes to an
// address of the peer that only the tunnel interface's permit lets through.
TEST_F(Tunnel, TrafficThroughTheTunnelGoesOnAcrossAKillSwitchEnabledAgain) {
  start();
  ASSERT_NO_FATAL_FAILURE(start_client({"--wg-no-dns-proxy"}));
  ASSERT_TRUE(ping_until(10s));
  const std::string beyond = "198.51.100.77";
  run_or_throw({"ip", "-n", name_ + "-p", "addr", "add", beyond + "/32", "dev", name_ + "p"});
  run_or_throw({"ip", "-n", name_ + "-c", "route", "add", beyond + "/32", "dev", name_ + "t"});
  const int listener = socket_in(name_ + "-p", SOCK_STREAM);
  const auto at = test_support::SocketAddress::of(beyond, 7000);
  ASSERT_EQ(::bind(listener, at.get(), at.size), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  const auto connect = [&] { return client_connection(listener, at); };
  const auto carries = [&](const std::vector<const test_support::Flow*>& flows) {
    std::vector<test_support::ExpectedFlow> expected;
    for (const auto* f : flows) expected.push_back({f, {true, true}});
    const auto got = test_support::exchange(expected, RECOVERY_LIMIT, 0s);
    return got == std::vector<test_support::Delivery>(flows.size(), {true, true});
  };
  const std::vector<std::string> enable = {"ip", "netns", "exec", name_ + "-c", KELVO_CLI_BIN, "killswitch",
                                           "enable", "--relay-ips", "10.99.1.1", "--tun-interface", name_ + "t"};
  const std::string enabled = fmt::format(
      "killswitch enabled: 1 relay permit(s), 7 LAN cidr(s), tun={}t, AleAuthConnectV4+V6 block-all installed "
      "(covers ICMP)\n",
      name_);
  const test_support::Flow before = connect();
  ASSERT_TRUE(carries({&before}));

  auto r = run_process(enable);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with(enabled)) << r.out;
  const test_support::Flow under = connect();
  EXPECT_TRUE(carries({&before, &under}));
  EXPECT_EQ(ping(3, "0.2", beyond), 3);

  // Enabled again while pings go through the tunnel.
  int replies = 0;
  std::thread pinging([&] { replies = ping(30, "0.1", beyond); });
  std::this_thread::sleep_for(1s);
  r = run_process(enable);
  pinging.join();
  EXPECT_GE(replies, 25);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("removed stale filters from prior run count=6"), std::string::npos) << r.out;
  EXPECT_TRUE(carries({&before, &under}));
  EXPECT_EQ(ping(3, "0.2", beyond), 3);
  ::close(listener);
}

}  // namespace
}  // namespace kelvo::e2e
