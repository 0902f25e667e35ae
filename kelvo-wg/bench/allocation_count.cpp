/*
 * Swaps the global operator new and delete for malloc and free, and counts each call of that
 * operator new in a relaxed atomic, which allocations reads.
 */
#include "allocation_count.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::uint64_t> count{0};

}  // namespace

void* operator new(std::size_t n) {
  count.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace kelvo::bench {

std::uint64_t allocations() { return count.load(std::memory_order_relaxed); }

}  // namespace kelvo::bench
