// A clock that moves only when the test says so.
#pragma once

#include <chrono>

#include "kelvo/wireguard/clock.hpp"

namespace kelvo::wireguard::testing {

// Both clocks move only through advance, and always by the same duration.
class ManualClock final : public WgClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return now_; }
  std::chrono::system_clock::time_point wall_now() const override { return wall_; }
  void advance(std::chrono::steady_clock::duration d) {
    now_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }

 private:
  // Steady time starts 1000 hours past its epoch rather than at zero; wall time starts at the real
  // current time.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
  std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::now();
};

}  // namespace kelvo::wireguard::testing
