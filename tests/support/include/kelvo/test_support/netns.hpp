// A fresh network namespace for one test.
#pragma once

#include <netinet/in.h>

#include <cstdint>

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

// 127.0.0.1:port, for the raw sockets of namespace tests.
sockaddr_in loopback_v4(std::uint16_t port);

}  // namespace kelvo::test_support
