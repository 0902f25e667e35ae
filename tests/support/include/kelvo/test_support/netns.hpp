// A fresh network namespace for one test.
#pragma once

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

}  // namespace kelvo::test_support
