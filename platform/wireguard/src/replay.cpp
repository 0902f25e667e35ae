/*
 * Tracks which message counters were accepted, as bits in a ring of REPLAY_WORDS 64-bit words,
 * with next_ one past the highest accepted counter.
 */
#include "kelvo/wireguard/replay.hpp"

namespace kelvo::wireguard {
namespace {

constexpr std::size_t word_of(std::uint64_t counter) { return (counter / 64) % REPLAY_WORDS; }
constexpr std::uint64_t bit_of(std::uint64_t counter) { return 1ULL << (counter % 64); }

}  // namespace

bool ReplayWindow::check(std::uint64_t counter) const {
  if (counter >= REJECT_AFTER_MESSAGES) return false;
  if (counter >= next_) return true;
  if (next_ - counter > REPLAY_WINDOW) return false;
  return (bits_[word_of(counter)] & bit_of(counter)) == 0;
}

bool ReplayWindow::accept(std::uint64_t counter) {
  if (!check(counter)) return false;
  if (counter >= next_) {
    // Clear the words that the window slides over (all of them after a big jump).
    const std::uint64_t first = next_ == 0 ? 0 : (next_ - 1) / 64 + 1;
    const std::uint64_t last = counter / 64;
    if (next_ == 0 || last - first + 1 >= REPLAY_WORDS) {
      bits_.fill(0);
    } else {
      for (std::uint64_t w = first; w <= last; ++w) bits_[w % REPLAY_WORDS] = 0;
    }
    next_ = counter + 1;
  }
  bits_[word_of(counter)] |= bit_of(counter);
  return true;
}

}  // namespace kelvo::wireguard
