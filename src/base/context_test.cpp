/*
 * Checks how Context trees pass on cancellation, deadlines, values and done callbacks. Trees are
 * built from Background() by nesting WithCancel, WithTimeout and WithValue; then one context is
 * cancelled or left to expire, and the tests read Done() and Err() on it and on those around it.
 * Wait() is exercised both from a second thread and from the test's own.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace base {
namespace {

// KeyA::Zero and KeyB::Zero share the number 0, so only their types can keep their values apart.
enum class KeyA { Zero = 0 };
enum class KeyB { Zero = 0 };

TEST(Context, CancellationReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Background());
  auto [child, cancel_child] = WithCancel(WithValue(parent, KeyA::Zero, 1));
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  EXPECT_FALSE(parent.Done());
  auto [late, cancel_late] = WithCancel(child);  // made from a done parent
  EXPECT_TRUE(late.Done());
  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_TRUE(parent.Done());
}

TEST(Context, ParentCancelWakesWaiterOnOtherThread) {
  auto [parent, cancel] = WithCancel(Background());
  // The hour-long timeout keeps the deadline out of play: the wait ends because of cancel(), and
  // Err() is ErrCanceled, not ErrDeadlineExceeded.
  auto [child, c2] = WithTimeout(parent, std::chrono::hours(1));
  std::atomic<bool> woke{false};
  std::thread t([&, child = child] {
    child.Wait();
    woke = true;
  });
  cancel();
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
}

TEST(Context, DeadlineCancelsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(1));
  ctx.Wait();
  EXPECT_TRUE(Is(ctx.Err(), ErrDeadlineExceeded));
  auto [past, c2] = WithTimeout(Background(), std::chrono::milliseconds(-1));
  EXPECT_TRUE(past.Done());
}

TEST(Context, ValuesKeyedByTypeAndNumber) {
  Context c = WithValue(WithValue(Background(), KeyA::Zero, std::string("a")), KeyB::Zero, 7);
  EXPECT_EQ(c.Value<std::string>(KeyA::Zero), "a");
  EXPECT_EQ(c.Value<int>(KeyB::Zero), 7);
  EXPECT_FALSE(c.Value<int>(KeyA::Zero).has_value());  // wrong type
  EXPECT_FALSE(Background().Value<int>(KeyB::Zero).has_value());
}

TEST(Context, OnDoneRunsOnceAndCanBeRemoved) {
  auto [ctx, cancel] = WithCancel(Background());
  int runs = 0, removed = 0;
  ctx.OnDone([&] { ++runs; });
  uint64_t id = ctx.OnDone([&] { ++removed; });
  ctx.RemoveOnDone(id);
  cancel();
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(removed, 0);
  ctx.OnDone([&] { ++runs; });  // already done: runs at once
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace base
