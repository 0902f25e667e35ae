// The receive replay window of one session: counters already seen, or too
// far behind the greatest one, are refused.
#pragma once

#include <array>
#include <cstdint>

#include "kelvo/wireguard/constants.hpp"

namespace kelvo::wireguard {

class ReplayWindow {
 public:
  // Whether `counter` may be accepted (checked before decryption).
  bool check(std::uint64_t counter) const;
  // Records an authenticated counter; false when it was a replay after all.
  bool accept(std::uint64_t counter);

 private:
  std::uint64_t next_ = 0;  // one past the greatest accepted counter
  std::array<std::uint64_t, REPLAY_WORDS> bits_{};
};

}  // namespace kelvo::wireguard
