// Where the tunnel takes its time from: a monotonic clock for the timers and
// the wall clock for handshake time stamps. Tests drive their own.
#pragma once

#include <chrono>

namespace kelvo::wireguard {

class WgClock {
 public:
  virtual ~WgClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

// The system's clocks.
const WgClock& system_wg_clock();

}  // namespace kelvo::wireguard
