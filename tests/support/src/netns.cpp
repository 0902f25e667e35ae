/*
 * Gives tests their own network namespaces. NetnsScope moves the calling thread into a fresh
 * namespace with loopback up and moves it back on destruction; PeerNetns creates a separate
 * namespace, held open only by a descriptor, for running commands or opening sockets inside it.
 * Namespace switches apply to one thread, so PeerNetns switches on short-lived helper threads and
 * leaves the caller where it was. in_initial_netns compares namespace identities by device and
 * inode.
 */
#include "kelvo/test_support/netns.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include <cerrno>
#include <cstdlib>

#include "kelvo/common/error.hpp"

namespace kelvo::test_support {

namespace {

using NetnsId = std::pair<dev_t, ino_t>;

std::optional<NetnsId> netns_id(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::nullopt;
  return NetnsId{st.st_dev, st.st_ino};
}

// Taken before any test moves a thread elsewhere.
const std::optional<NetnsId> START_NETNS = netns_id("/proc/self/ns/net");

// Loopback starts down in a new namespace; every test wants it up.
void bring_loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // Read-modify-write of the flags, so only IFF_UP is added.
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  // Saved before close can overwrite errno.
  int err = errno;
  if (fd >= 0) ::close(fd);
  if (!up) throw Error::from_errno(err).context("bring loopback up");
}

}  // namespace

// The thread's own namespace is saved, because unshare and setns act on the calling thread only.
NetnsScope::NetnsScope() : previous_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
  if (previous_ < 0) throw Error::from_errno(errno).context("open the current network namespace");
  if (::unshare(CLONE_NEWNET) < 0) {
    int err = errno;
    ::close(previous_);
    throw Error::from_errno(err).context("unshare the network namespace");
  }
  bring_loopback_up();
}

NetnsScope::~NetnsScope() {
  // Staying in the test's namespace would leak it into the next test.
  if (::setns(previous_, CLONE_NEWNET) < 0) std::abort();
  ::close(previous_);
}

bool in_initial_netns() {
  const auto self = netns_id("/proc/thread-self/ns/net");
  // Where process 1 is out of reach, the namespace this process started in stands for it.
  const auto init = netns_id("/proc/1/ns/net");
  // Unreadable identities count as initial, so the answer leans toward true.
  return !self || !START_NETNS || *self == *START_NETNS || (init && *self == *init);
}

PeerNetns::PeerNetns() {
  std::exception_ptr failure;
  // The helper thread unshares and then exits; fd_ keeps the new namespace alive after it is gone.
  std::thread([&] {
    try {
      if (::unshare(CLONE_NEWNET) < 0) throw Error::from_errno(errno).context("unshare the network namespace");
      bring_loopback_up();
      fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) throw Error::from_errno(errno).context("open the peer namespace");
    } catch (...) {
      failure = std::current_exception();
    }
  }).join();
  if (failure) std::rethrow_exception(failure);
}

PeerNetns::~PeerNetns() { ::close(fd_); }

// A path through this process's descriptor table, usable by nsenter in a child for as long as fd_
// stays open.
std::string PeerNetns::path() const { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_); }

ProcessResult PeerNetns::run(const std::vector<std::string>& argv) const {
  std::vector<std::string> inside{"nsenter", "--net=" + path(), "--"};
  inside.insert(inside.end(), argv.begin(), argv.end());
  return run_process(inside);
}

int PeerNetns::socket(int domain, int type) const {
  int s = -1;
  int err = 0;
  std::thread([&] {
    // The socket stays bound to the peer namespace after the helper thread ends.
    if (::setns(fd_, CLONE_NEWNET) == 0) s = ::socket(domain, type | SOCK_CLOEXEC, 0);
    err = errno;
  }).join();
  if (s < 0) throw Error::from_errno(err).context("socket in the peer namespace");
  return s;
}

sockaddr_in loopback_v4(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace kelvo::test_support
