#include "renew/shared_calls.h"

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace renew {
namespace {

using namespace std::chrono_literals;

TEST(SharedCalls, JoinersShareOneCallAndItsResult) {
  SharedCalls calls;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> runs{0};
  auto fn = [&]() -> base::Result<int> {
    ++runs;
    released.wait();
    return 42;
  };
  std::vector<std::thread> callers;
  std::vector<base::Result<int>> results(3, base::Fail(base::Error()));
  for (size_t i = 0; i < results.size(); ++i) {
    callers.emplace_back([&, i] { results[i] = calls.Do<int>(base::Background(), "k", fn); });
    ASSERT_TRUE(calls.BlockUntilWaiting("k", i + 1, 10s));
  }
  // Another key runs a call of its own at the same time.
  EXPECT_EQ(*calls.Do<int>(base::Background(), "other", [] { return base::Result<int>(7); }), 7);
  release.set_value();
  for (auto& t : callers) t.join();
  for (const auto& r : results) EXPECT_EQ(*r, 42);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(calls.Waiting("k"), 0u);
}

TEST(SharedCalls, ACallerWhoseContextEndsLeavesAndTheNextStartsAfresh) {
  SharedCalls calls;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> runs{0};
  auto slow = [&]() -> base::Result<int> {
    ++runs;
    released.wait();
    return 1;
  };
  base::Result<int> first = base::Fail(base::Error());
  std::thread starter([&] { first = calls.Do<int>(base::Background(), "k", slow); });
  ASSERT_TRUE(calls.BlockUntilWaiting("k", 1, 10s));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  base::Result<int> gave_up = base::Fail(base::Error());
  std::thread joiner([&, c = ctx] { gave_up = calls.Do<int>(c, "k", slow); });
  ASSERT_TRUE(calls.BlockUntilWaiting("k", 2, 10s));
  cancel();
  joiner.join();
  ASSERT_FALSE(gave_up);
  EXPECT_TRUE(base::Is(gave_up.error(), base::ErrCanceled));

  // The key is free again: this caller runs its own call although the first is still going.
  EXPECT_EQ(*calls.Do<int>(base::Background(), "k", [] { return base::Result<int>(2); }), 2);
  release.set_value();
  starter.join();
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(runs, 1);

  // An already ended context does not wait at all, and the call still runs to its end.
  EXPECT_FALSE(calls.Do<int>(ctx, "k", [] { return base::Result<int>(3); }));
}

TEST(SharedCalls, ErrorsAreSharedToo) {
  SharedCalls calls;
  const base::Error boom = base::NewError("boom");
  auto r = calls.Do<int>(base::Background(), "k", [&]() -> base::Result<int> { return base::Fail(boom); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), boom));
}

}  // namespace
}  // namespace renew
