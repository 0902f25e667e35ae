#include "kelvo/test_support/netns.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <cerrno>
#include <cstdlib>

#include "kelvo/common/error.hpp"

namespace kelvo::test_support {

NetnsScope::NetnsScope() : previous_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
  if (previous_ < 0) throw Error::from_errno(errno).context("open the current network namespace");
  if (::unshare(CLONE_NEWNET) < 0) {
    int err = errno;
    ::close(previous_);
    throw Error::from_errno(err).context("unshare the network namespace");
  }
  // Loopback starts down in a new namespace; every test wants it up.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  int err = errno;
  if (fd >= 0) ::close(fd);
  if (!up) throw Error::from_errno(err).context("bring loopback up");
}

NetnsScope::~NetnsScope() {
  // Staying in the test's namespace would leak it into the next test.
  if (::setns(previous_, CLONE_NEWNET) < 0) std::abort();
  ::close(previous_);
}

sockaddr_in loopback_v4(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace kelvo::test_support
