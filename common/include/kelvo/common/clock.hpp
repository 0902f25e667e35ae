// Durations as the log lines show them: whole milliseconds read from the
// monotonic clock.
#pragma once

#include <chrono>
#include <cstdint>

namespace kelvo {

inline std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace kelvo
