/*
 * Exercises the replay window through sequences of counters with known verdicts, then checks
 * refusal at the limit, reset, and a full window walked in both directions.
 */
#include "engine/replay/replay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace engine::replay {
namespace {

struct Step {
  uint64_t counter;
  bool accepted;
};

// The steps share one filter, so each verdict depends on the counters before it.
struct Case {
  std::string name;
  uint64_t limit;
  std::vector<Step> steps;
};

TEST(Filter, AcceptsEachCounterOnceInsideTheWindow) {
  constexpr uint64_t kLimit = kRejectAfterMessages;
  // Edges follow from the window of 8128: after 10000, counter 1872 is exactly that far behind and
  // passes, while 1871 does not. Counter 5 + 128 * 64 lands on the same ring bit as 5, so it
  // passes only if the jump cleared that block.
  const std::vector<Case> cases = {
      {"zero once", kLimit, {{0, true}, {0, false}}},
      {"any order", kLimit, {{2, true}, {1, true}, {3, true}, {0, true}, {1, false}, {3, false}}},
      {"oldest edge of the window",
       kLimit,
       {{10000, true}, {1872, true}, {1872, false}, {1871, false}, {10000, false}}},
      {"edge one block back", kLimit, {{8128 + 64, true}, {64, true}, {63, false}}},
      // A jump of more than the whole ring clears it: the counter aliasing an old bit is new.
      {"jump clears the ring", kLimit, {{5, true}, {5 + 128 * 64, true}, {5, false}, {6 + 128 * 64, true}}},
      // Moving forward a little must clear only the blocks the window moved onto.
      {"small move keeps recent bits", kLimit, {{100, true}, {200, true}, {100, false}, {150, true}}},
      {"at and above the limit", 1000, {{1000, false}, {5000, false}, {999, true}, {999, false}, {1000, false}}},
      {"protocol limit", kLimit, {{kLimit, false}, {kLimit - 1, true}, {kLimit - 1, false}, {kLimit - 8129, true}}},
  };
  for (const auto& c : cases) {
    Filter f;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(f.ValidateCounter(c.steps[i].counter, c.limit), c.steps[i].accepted)
          << c.name << " step " << i << " counter " << c.steps[i].counter;
    }
  }
}

TEST(Filter, RefusalAtTheLimitLeavesTheFilterUnchanged) {
  Filter f;
  ASSERT_TRUE(f.ValidateCounter(7, 100));
  EXPECT_FALSE(f.ValidateCounter(100, 100));
  // The limit is tested before the window moves, so a refused counter cannot advance it.
  EXPECT_EQ(f.last(), 7u);
  EXPECT_TRUE(f.ValidateCounter(8, 100));
}

TEST(Filter, ResetForgetsEverything) {
  Filter f;
  for (uint64_t c = 0; c < 300; ++c) ASSERT_TRUE(f.ValidateCounter(c, kRejectAfterMessages));
  f.Reset();
  EXPECT_EQ(f.last(), 0u);
  EXPECT_TRUE(f.ValidateCounter(0, kRejectAfterMessages));
  EXPECT_TRUE(f.ValidateCounter(1, kRejectAfterMessages));
  // Counter 299 lies in block 4, which Reset leaves dirty; it passes because moving up from block
  // 0 clears blocks 1 to 4.
  EXPECT_TRUE(f.ValidateCounter(299, kRejectAfterMessages));
}

TEST(Filter, EveryCounterOfAFullWindowIsAcceptedOnceInReverse) {
  Filter f;
  ASSERT_TRUE(f.ValidateCounter(kWindowSize + 500, kRejectAfterMessages));
  // Starts just below the newest counter, 8628, and ends at 500, the oldest one still inside the
  // window.
  for (uint64_t c = kWindowSize + 499; c >= 500; --c) {
    ASSERT_TRUE(f.ValidateCounter(c, kRejectAfterMessages)) << c;
  }
  for (uint64_t c = 500; c <= kWindowSize + 500; ++c) {
    ASSERT_FALSE(f.ValidateCounter(c, kRejectAfterMessages)) << c;
  }
  // Never fed before, so this refusal comes from age alone: 499 is 8129 behind.
  EXPECT_FALSE(f.ValidateCounter(499, kRejectAfterMessages));
}

}  // namespace
}  // namespace engine::replay
