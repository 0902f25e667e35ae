// The heap allocations a benchmark binary has made so far: one that links
// allocation_count.cpp counts every call of operator new.
#pragma once

#include <cstdint>

namespace kelvo::bench {

std::uint64_t allocations();

}  // namespace kelvo::bench
