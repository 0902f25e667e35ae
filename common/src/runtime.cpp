#include "kelvo/common/runtime.hpp"

#include <cassert>

namespace kelvo {

namespace {
Runtime* g_current = nullptr;

unsigned worker_count(unsigned asked) {
  if (asked != 0) return asked;
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}
}  // namespace

Runtime::Runtime(unsigned workers) : pool_(worker_count(workers)) { g_current = this; }

Runtime::~Runtime() {
  shutdown();
  if (g_current == this) g_current = nullptr;
}

void Runtime::shutdown() {
  pool_.stop();
  pool_.join();
}

Runtime& Runtime::current() {
  assert(g_current != nullptr);
  return *g_current;
}

}  // namespace kelvo
