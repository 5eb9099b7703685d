#include "base/clock.h"

#include <gtest/gtest.h>

#include "base/channel.h"

namespace base {
namespace {

// The real clock: a timer that re-arms itself from inside its own call fires again, and a stop
// after the last call reports that nothing was pending. Moving a timer that the service thread is
// waiting for must not leave that thread reading the removed entry.
TEST(SystemClock, TimerResetWhileFiringFiresAgain) {
  Channel<int> fired(8);
  auto holder = std::make_shared<std::unique_ptr<Timer>>();
  auto count = std::make_shared<std::atomic<int>>(0);
  *holder = SystemClock().AfterFunc(std::chrono::hours(1), [holder, count, fired] {
    int n = ++*count;
    fired.Send(n);
    if (n < 3) (*holder)->Reset(1ms);
  });
  ASSERT_TRUE((*holder)->Reset(1ms));  // moved from an hour to now
  for (int want = 1; want <= 3; ++want) EXPECT_EQ(fired.RecvFor(std::chrono::seconds(10)), want);
  EXPECT_FALSE((*holder)->Stop());
  holder->reset();  // the call holds the holder: break the cycle
}

TEST(SystemClock, StoppedTimerReportsPending) {
  int calls = 0;
  auto t = SystemClock().AfterFunc(std::chrono::hours(1), [&] { ++calls; });
  EXPECT_TRUE(t->Stop());
  EXPECT_FALSE(t->Stop());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(SystemClock().Sleep(Background(), 0s));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_FALSE(SystemClock().Sleep(ctx, std::chrono::hours(1)));
}

}  // namespace
}  // namespace base
