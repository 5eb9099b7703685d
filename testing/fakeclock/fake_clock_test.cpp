/*
 * Checks the fake clock's firing order, re-arming, sleeping and waiting limits. The timer tests
 * run on one thread. Tests with a blocked waiter put it on a second thread and call BlockUntil
 * before moving time or cancelling: if time moved first, the waiter would arm from the later time
 * and stay blocked.
 */
#include "testing/fakeclock/fake_clock.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"

namespace fakeclock {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, AdvanceRunsDueTimersInOrderAtTheirTime) {
  FakeClock clock;
  const base::Time start = clock.Now();
  std::vector<std::pair<std::string, base::Duration>> ran;
  auto note = [&](std::string name) { return [&, name] { ran.emplace_back(name, clock.Now().Sub(start)); }; };
  auto c = clock.AfterFunc(3s, note("c"));
  auto a = clock.AfterFunc(1s, note("a"));
  auto b1 = clock.AfterFunc(2s, note("b1"));
  auto b2 = clock.AfterFunc(2s, note("b2"));  // same due time: arming order
  auto late = clock.AfterFunc(10s, note("late"));
  auto stopped = clock.AfterFunc(1s, note("stopped"));
  EXPECT_EQ(clock.Pending(), 6u);
  EXPECT_TRUE(stopped->Stop());
  EXPECT_FALSE(stopped->Stop());

  clock.Advance(5s);
  std::vector<std::pair<std::string, base::Duration>> want = {{"a", 1s}, {"b1", 2s}, {"b2", 2s}, {"c", 3s}};
  EXPECT_EQ(ran, want);
  EXPECT_EQ(clock.Now().Sub(start), 5s);
  EXPECT_FALSE(a->Stop());  // already fired
  EXPECT_EQ(clock.Pending(), 1u);

  // Reset of a fired timer arms it again from now; of a pending one moves it.
  EXPECT_FALSE(a->Reset(1s));
  // Moves the timer from 10s to 5s + 500ms = 5500ms. The reset of a above gives 5s + 1s = 6s,
  // exactly the end of the next step, which is still included.
  EXPECT_TRUE(late->Reset(500ms));
  ran.clear();
  clock.Advance(1s);
  want = {{"late", 5500ms}, {"a", 6s}};
  EXPECT_EQ(ran, want);
}

TEST(FakeClock, TimerResetWhileFiringRunsAgainWithinTheStep) {
  FakeClock clock;
  const base::Time start = clock.Now();
  std::vector<base::Duration> at;
  std::unique_ptr<base::Timer> t;
  // Starts true so the check below also proves that Reset ran and returned false.
  bool reset_saw_pending = true;
  t = clock.AfterFunc(1s, [&] {
    at.push_back(clock.Now().Sub(start));
    // Each reset counts from the due time of the running call, giving 2s and 3s; the third call
    // does not re-arm, so the step ends with nothing pending.
    if (at.size() < 3) reset_saw_pending = t->Reset(1s);
  });
  clock.Advance(10s);
  EXPECT_EQ(at, (std::vector<base::Duration>{1s, 2s, 3s}));
  EXPECT_FALSE(reset_saw_pending);  // a firing timer is no longer pending
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(FakeClock, SleepEndsWhenTimePassesOrContextEnds) {
  FakeClock clock;
  base::Channel<bool> result(2);
  std::thread sleeper([&] { result.Send(clock.Sleep(base::Background(), 5s)); });
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(4s);
  // One second of the five is still missing, so the sleeper must not have returned.
  EXPECT_EQ(result.TryRecv(), std::nullopt);
  clock.Advance(1s);
  EXPECT_EQ(result.Recv(), true);
  sleeper.join();

  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread cancelled([&, ctx = ctx] { result.Send(clock.Sleep(ctx, 5s)); });
  ASSERT_TRUE(clock.BlockUntil(1));
  cancel();
  EXPECT_EQ(result.Recv(), false);
  cancelled.join();
  EXPECT_EQ(clock.Pending(), 0u);  // the cancelled sleep left no timer behind
  // A context that is already done ends the sleep before a timer is armed, so no Advance is
  // needed.
  EXPECT_FALSE(clock.Sleep(ctx, 1s));
}

TEST(FakeClock, SleepsThatReturnAtOnceRecordTheirWaits) {
  FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  int calls = 0;
  clock.SleepReturnsAtOnce([&, cancel = cancel] {
    // The hook runs before Sleep checks the context, so cancelling in the second call already
    // makes that call return false, with its 5s still recorded.
    if (++calls == 2) cancel();
  });
  const base::Time start = clock.Now();
  EXPECT_TRUE(clock.Sleep(ctx, 3s));
  EXPECT_FALSE(clock.Sleep(ctx, 5s));  // on_sleep ended the context
  EXPECT_EQ(clock.Waits(), (std::vector<base::Duration>{3s, 5s}));
  EXPECT_TRUE(clock.Now().Equal(start));
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(FakeClock, DrivesSelectTimeout) {
  FakeClock clock;
  base::Channel<int> never;
  base::Channel<int> fired(1);
  std::thread t([&] {
    base::Select sel;
    sel.OnRecv(never);
    int timeout = sel.OnTimeout(clock, 30s);
    // Sends 1 only when the timeout case was the one chosen; the other channel never receives a
    // value.
    fired.Send(sel.Wait() == timeout ? 1 : 0);
  });
  ASSERT_TRUE(clock.BlockUntil(1));
  clock.Advance(29s);
  EXPECT_EQ(fired.TryRecv(), std::nullopt);
  clock.Advance(1s);
  EXPECT_EQ(fired.Recv(), 1);
  t.join();
}

TEST(FakeClock, BlockUntilGivesUpAfterLimit) {
  FakeClock clock;
  EXPECT_FALSE(clock.BlockUntil(1, 1ms));
}

TEST(FakeClock, BlockUntilAtMostWaitsForAStoppedWaiter) {
  FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread sleeper([&, ctx = ctx] { (void)clock.Sleep(ctx, 5s); });
  ASSERT_TRUE(clock.BlockUntil(1));
  // The sleeper is still armed, so this must time out; it shows that the later success comes from
  // the cancel.
  EXPECT_FALSE(clock.BlockUntilAtMost(0, 1ms));
  cancel();
  // The sleeper disarms its timer on its own thread after cancel wakes it, so the count may drop
  // only after cancel has returned.
  EXPECT_TRUE(clock.BlockUntilAtMost(0));
  sleeper.join();
}

}  // namespace
}  // namespace fakeclock
