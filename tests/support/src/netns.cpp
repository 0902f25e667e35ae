#include "kelvo/test_support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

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
}

NetnsScope::~NetnsScope() {
  // Staying in the test's namespace would leak it into the next test.
  if (::setns(previous_, CLONE_NEWNET) < 0) std::abort();
  ::close(previous_);
}

}  // namespace kelvo::test_support
