/*
 * Sets up loopback TCP and UDP test flows, each pairing a client socket with a server side, and
 * checks which messages get through in each direction. Flow::tcp connects and then accepts its own
 * connection from a shared listener. Flow::udp sends a hello and learns from the server socket
 * both the client's address and the local address the hello reached, so answers leave from that
 * address. exchange sends one tagged message each way on each flow. It polls every receiving
 * socket until all expected messages arrive or the limit passes, then keeps reading for a further
 * window so that late, unexpected messages are recorded too.
 */
#include "kelvo/test_support/flows.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "kelvo/common/error.hpp"
#include "kelvo/test_support/loopback.hpp"

namespace kelvo::test_support {

namespace {

using Clock = std::chrono::steady_clock;

// size starts at the storage capacity, and getsockname shrinks it to the real address length.
SocketAddress local_address(int fd) {
  SocketAddress a;
  a.size = sizeof a.storage;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a.storage), &a.size) != 0) {
    throw Error::from_errno(errno).context("getsockname");
  }
  return a;
}

// Compares the filled bytes only; addresses of different families or sizes never match.
bool same_address(const SocketAddress& a, const SocketAddress& b) {
  return a.size == b.size && std::memcmp(&a.storage, &b.storage, a.size) == 0;
}

// `a` as a socket of `family` names it: an IPv4 address is mapped for a dual-stack IPv6 socket.
SocketAddress as_family(const SocketAddress& a, int family) {
  if (family != AF_INET6 || a.storage.ss_family != AF_INET) return a;
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a.storage);
  SocketAddress mapped;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&mapped.storage);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = v4->sin_port;
  v6->sin6_addr.s6_addr[10] = 0xFF;
  v6->sin6_addr.s6_addr[11] = 0xFF;
  std::memcpy(&v6->sin6_addr.s6_addr[12], &v4->sin_addr, 4);
  mapped.size = sizeof *v6;
  return mapped;
}

// Throws what when the deadline has already passed or poll returns anything but one ready
// descriptor, treating timeouts and errors alike.
void wait_readable(int fd, Clock::time_point deadline, const char* what) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  pollfd p{fd, POLLIN, 0};
  if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) throw Error(what);
}

int open_connected(const SocketAddress& to, int type) {
  const int fd = ::socket(to.storage.ss_family, type | SOCK_CLOEXEC, 0);
  // A send timeout of WAIT_LIMIT seconds bounds blocking sends on the new socket.
  const timeval limit{WAIT_LIMIT.count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (fd < 0 || ::connect(fd, to.get(), to.size) != 0) {
    // errno is saved before close, so the thrown error reports the failing call.
    const int err = errno;
    if (fd >= 0) ::close(fd);
    throw Error::from_errno(err).context("connect a flow");
  }
  return fd;
}

}  // namespace

SocketAddress SocketAddress::of(const std::string& ip, std::uint16_t port) {
  SocketAddress a;
  if (ip.find(':') == std::string::npos) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) != 1) throw Error("bad IPv4 address " + ip);
    a.size = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) != 1) throw Error("bad IPv6 address " + ip);
    a.size = sizeof *v6;
  }
  return a;
}

// owns_server decides whether the destructor closes server. UDP flows share the caller's server
// socket and pass false.
Flow::Flow(std::string name, int client, int server, bool owns_server)
    : name_(std::move(name)), client_(client), server_(server), owns_server_(owns_server) {}

// The moved-from flow is left holding -1 descriptors, so its destructor closes nothing.
Flow::Flow(Flow&& other) noexcept
    : name_(std::move(other.name_)),
      client_(std::exchange(other.client_, -1)),
      server_(std::exchange(other.server_, -1)),
      owns_server_(other.owns_server_),
      answer_to_(other.answer_to_) {}

Flow::~Flow() {
  if (client_ >= 0) ::close(client_);
  if (owns_server_ && server_ >= 0) ::close(server_);
}

// Connects, then accepts from listener until the accepted peer address equals this socket's local
// address; other accepted connections are closed.
Flow Flow::tcp(int listener, const SocketAddress& to) {
  const int fd = open_connected(to, SOCK_STREAM);
  Flow flow(fmt::format("tcp to {}", fd), fd, -1, true);
  // The local address is mapped to the listener's family, because a dual-stack IPv6 listener
  // reports an IPv4 peer in mapped form, which would otherwise never compare equal.
  const SocketAddress mine = as_family(local_address(fd), local_address(listener).storage.ss_family);
  // The listener may hold connections of earlier probes: take this one's.
  const auto deadline = Clock::now() + WAIT_LIMIT;
  while (flow.server_ < 0) {
    wait_readable(listener, deadline, "the TCP flow's connection was not accepted");
    SocketAddress from;
    from.size = sizeof from.storage;
    // A failed accept just loops back, and wait_readable throws once the shared deadline passes.
    const int accepted = ::accept4(listener, reinterpret_cast<sockaddr*>(&from.storage), &from.size, SOCK_CLOEXEC);
    if (accepted >= 0 && same_address(from, mine)) {
      flow.server_ = accepted;
    } else if (accepted >= 0) {
      ::close(accepted);
    }
  }
  return flow;
}

// The server socket is shared, so the flow recognises its own hello by text that carries its name
// (with the client descriptor) and the pid; any other datagram is read and skipped.
Flow Flow::udp(int server, const SocketAddress& to) {
  const int fd = open_connected(to, SOCK_DGRAM);
  Flow flow(fmt::format("udp to {}", fd), fd, server, false);
  const std::string hello = fmt::format("hello from {} {}", flow.name_, ::getpid());
  if (::send(fd, hello.data(), hello.size(), 0) != static_cast<ssize_t>(hello.size())) {
    throw Error::from_errno(errno).context("send on a UDP flow");
  }
  const int family = local_address(server).storage.ss_family;
  // These options make recvmsg report, in control messages, the local address each datagram was
  // sent to.
  const int on = 1;
  if (family == AF_INET6) {
    ::setsockopt(server, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  } else {
    ::setsockopt(server, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  }
  const auto deadline = Clock::now() + WAIT_LIMIT;
  char buf[512];
  while (flow.answer_to_.size == 0) {
    wait_readable(server, deadline, "the UDP flow's first datagram did not arrive");
    SocketAddress from;
    iovec data{buf, sizeof buf};
    alignas(cmsghdr) char control[256];
    msghdr m{&from.storage, sizeof from.storage, &data, 1, control, sizeof control, 0};
    // Non-blocking, because readiness is rechecked each round by wait_readable; a foreign datagram
    // or failed read just continues the loop.
    const ssize_t n = ::recvmsg(server, &m, MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(hello.size()) || std::string_view(buf, hello.size()) != hello) continue;
    flow.answer_to_ = from;
    // msg_namelen is the sender address's real length, which sendmsg later uses.
    flow.answer_to_.size = m.msg_namelen;
    // The hello's destination address is kept as answer_from_, so replies leave from the same
    // local address the client sent to.
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        auto* at = reinterpret_cast<sockaddr_in6*>(&flow.answer_from_.storage);
        at->sin6_family = AF_INET6;
        at->sin6_addr = reinterpret_cast<const in6_pktinfo*>(CMSG_DATA(c))->ipi6_addr;
        flow.answer_from_.size = sizeof *at;
      } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        auto* at = reinterpret_cast<sockaddr_in*>(&flow.answer_from_.storage);
        at->sin_family = AF_INET;
        at->sin_addr = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c))->ipi_addr;
        flow.answer_from_.size = sizeof *at;
      }
    }
  }
  // Echoes the hello and waits for it at the client, so both directions work before the flow is
  // returned; the deadline is shared with the first wait.
  flow.send_to_client(hello);
  wait_readable(fd, deadline, "the UDP flow's answer did not arrive");
  ::recv(fd, buf, sizeof buf, 0);
  return flow;
}

// Non-blocking, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. The result goes
// unchecked, since exchange judges delivery only by what arrives.
void Flow::send_to_server(const std::string& text) const {
  ::send(client_, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// TCP flows have no answer_to_ and send on the accepted socket. UDP flows reply with sendmsg to
// the recorded client address and set the source through packet info.
void Flow::send_to_client(const std::string& text) const {
  if (answer_to_.size == 0) {
    ::send(server_, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return;
  }
  iovec data{const_cast<char*>(text.data()), text.size()};
  // Sized for the larger IPv6 packet info so either family fits; msg_controllen is then cut to the
  // length actually used.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))]{};
  msghdr m{const_cast<sockaddr*>(answer_to_.get()), answer_to_.size, &data, 1, control, sizeof control, 0};
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  if (answer_from_.storage.ss_family == AF_INET6) {
    in6_pktinfo info{reinterpret_cast<const sockaddr_in6*>(&answer_from_.storage)->sin6_addr, 0};
    *c = {CMSG_LEN(sizeof info), IPPROTO_IPV6, IPV6_PKTINFO};
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  } else {
    // Interface index 0 leaves the route choice to the kernel, and the address goes into
    // ipi_spec_dst, which sets the source.
    in_pktinfo info{0, reinterpret_cast<const sockaddr_in*>(&answer_from_.storage)->sin_addr, {}};
    *c = {CMSG_LEN(sizeof info), IPPROTO_IP, IP_PKTINFO};
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  m.msg_controllen = c->cmsg_len;
  ::sendmsg(server_, &m, MSG_DONTWAIT);
}

// The round counter and pid make each message text unique across calls and processes, so text left
// over from an earlier round is not counted.
std::vector<Delivery> exchange(const std::vector<ExpectedFlow>& flows, std::chrono::seconds limit,
                               std::chrono::seconds window) {
  static int round = 0;
  ++round;
  struct Message {
    int to;
    std::string text;
    bool expected;
  };
  std::vector<Message> messages;
  // Each flow adds two entries, up then down, which the final loop reads back as 2i and 2i+1.
  for (const auto& [flow, expected] : flows) {
    messages.push_back({flow->server(), fmt::format("[{} up {} {}]", flow->name(), ::getpid(), round),
                        expected.to_server});
    messages.push_back({flow->client(), fmt::format("[{} down {} {}]", flow->name(), ::getpid(), round),
                        expected.to_client});
    flow->send_to_server(messages[messages.size() - 2].text);
    flow->send_to_client(messages.back().text);
  }

  // What each receiving socket got, datagrams or stream alike.
  std::map<int, std::string> received;
  std::set<int> ended;
  // An empty entry for each receiving socket makes it polled before anything has arrived.
  for (const auto& m : messages) received[m.to];
  // Found by substring search in everything received, since a stream socket may join or split
  // messages.
  const auto arrived = [&](const Message& m) { return received[m.to].find(m.text) != std::string::npos; };
  const auto read_until = [&](Clock::time_point deadline, bool until_expected_arrived) {
    while (true) {
      bool waiting = false;
      for (const auto& m : messages) waiting = waiting || (m.expected && !arrived(m));
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The first pass stops once every expected message has arrived; the second runs for its
      // whole window.
      if ((until_expected_arrived && !waiting) || left.count() <= 0) return;
      std::vector<pollfd> fds;
      for (const auto& [fd, text] : received) {
        if (!ended.contains(fd)) fds.push_back({fd, POLLIN, 0});
      }
      // A timeout or an interrupted poll loops back to recheck the deadline.
      if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) continue;
      for (const pollfd& p : fds) {
        if (p.revents == 0) continue;
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) received[p.fd].append(buf, std::size_t(n));
        // n == 0 is a closed stream, and any error other than EAGAIN or ECONNREFUSED also drops
        // the socket from polling. ECONNREFUSED is let through because a connected UDP socket
        // reports an earlier ICMP refusal that way.
        if (n == 0 || (errno != EAGAIN && errno != ECONNREFUSED)) ended.insert(p.fd);
      }
    }
  };
  read_until(Clock::now() + limit, true);
  read_until(Clock::now() + window, false);

  std::vector<Delivery> out;
  // Each Delivery pairs whether the up message reached the server with whether the down message
  // reached the client.
  for (std::size_t i = 0; i < flows.size(); ++i) out.push_back({arrived(messages[2 * i]), arrived(messages[2 * i + 1])});
  return out;
}

}  // namespace kelvo::test_support
