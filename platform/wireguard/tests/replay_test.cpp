/*
 * Feeds ReplayWindow fixed counter sequences. Each step calls check and then accept, so every
 * accepted step also shows that check does not record the counter. The window spans REPLAY_WINDOW
 * counters ending at the greatest one seen, and counters at or past REJECT_AFTER_MESSAGES are
 * refused.
 */
#include "kelvo/wireguard/replay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::wireguard {
namespace {

TEST(ReplayWindow, AcceptsEachCounterOnceWithinTheWindow) {
  struct Step {
    std::uint64_t counter;
    bool accepted;
    std::string why;
  };
  const std::vector<Step> steps = {
      {0, true, "first"},
      {0, false, "repeat"},
      {5, true, "gap ahead"},
      {3, true, "late, inside the window"},
      {3, false, "late repeat"},
      {5000, true, "jump ahead"},
      {5000 - REPLAY_WINDOW + 1, true, "oldest inside the window"},
      {5000 - REPLAY_WINDOW, false, "just behind the window"},
      {5, false, "far behind"},
      {4999, true, "just behind the greatest"},
      {5000 + 64 * REPLAY_WORDS, true, "jump of a whole ring"},
      {4999, false, "forgotten after the jump"},
      {5000 + 64 * REPLAY_WORDS - 1, true, "new neighbour after the jump"},
      {REJECT_AFTER_MESSAGES - 1, true, "last usable counter"},
      {REJECT_AFTER_MESSAGES, false, "past the limit"},
  };
  ReplayWindow window;
  for (const Step& s : steps) {
    EXPECT_EQ(window.check(s.counter), s.accepted) << s.why;
    EXPECT_EQ(window.accept(s.counter), s.accepted) << s.why;
  }
}

// After accepting every even counter below 10000, the odd counters in the last REPLAY_WINDOW are
// still free and the even ones are refused. Sliding must therefore keep every bit still inside the
// window.
TEST(ReplayWindow, SlidingWordByWordForgetsOnlyWhatLeftTheWindow) {
  ReplayWindow window;
  for (std::uint64_t c = 0; c < 10000; c += 2) ASSERT_TRUE(window.accept(c)) << c;
  for (std::uint64_t c = 10000 - REPLAY_WINDOW; c < 10000; ++c) {
    EXPECT_EQ(window.check(c), c % 2 == 1) << c;
  }
}

}  // namespace
}  // namespace kelvo::wireguard
