// A fresh network namespace for one test.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kelvo/test_support/process.hpp"

namespace kelvo::test_support {

// Moves the calling thread into a new network namespace, with only loopback
// (up), until the guard ends; threads and processes started from this thread
// meanwhile are in it too. The namespace goes away with the last thing inside it.
class NetnsScope {
 public:
  NetnsScope();
  ~NetnsScope();
  NetnsScope(const NetnsScope&) = delete;
  NetnsScope& operator=(const NetnsScope&) = delete;

 private:
  int previous_;
};

// True while the calling thread is in the machine's own network namespace
// (that of process 1, or the one this process started in): tests that change
// firewall rules or routes must refuse to run there.
bool in_initial_netns();

// A second fresh network namespace beside the caller's, with only loopback
// (up); the caller's thread stays where it is. It goes away with the object
// and the last thing inside it.
class PeerNetns {
 public:
  PeerNetns();
  ~PeerNetns();
  PeerNetns(const PeerNetns&) = delete;
  PeerNetns& operator=(const PeerNetns&) = delete;

  // A path naming the namespace, for `ip link ... netns PATH`.
  std::string path() const;
  // Runs a program inside it to its end.
  ProcessResult run(const std::vector<std::string>& argv) const;
  // A socket of the namespace.
  int socket(int domain, int type) const;

 private:
  int fd_ = -1;
};

// The loopback address 127.0.0.1:port, for the raw sockets of namespace tests.
sockaddr_in loopback_v4(std::uint16_t port);

}  // namespace kelvo::test_support
