/*
 * Supplies the default WgClock: now() reads the monotonic steady clock and wall_now() the system
 * clock, from one instance built on first use.
 */
#include "kelvo/wireguard/clock.hpp"

namespace kelvo::wireguard {
namespace {

class SystemClock final : public WgClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

const WgClock& system_wg_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace kelvo::wireguard
