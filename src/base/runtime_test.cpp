/*
 * Tests the worker pool, the timer queue and task groups on real threads. Channels and gates bring
 * the threads to a known point before a check: a task reports that it runs, then blocks until the
 * test opens its gate. Tasks capture locals by reference, so a runtime declared after them joins
 * its workers before those locals go; where locals follow the runtime, the test waits for the
 * tasks first.
 */
#include "base/runtime.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/task_group.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// A gate tasks block on until the test opens it.
struct Gate {
  // Opened once only: a second set_value throws.
  std::promise<void> open;
  // Shared, so that many tasks can wait on one gate. It must stay below open, which has to be
  // constructed first.
  std::shared_future<void> opened = open.get_future().share();
  void Wait() const { opened.wait(); }
};

TEST(Runtime, BlockedTasksDoNotStarveOthers) {
  // Each task waits for all of them to have started: only a pool that grows lets them finish.
  constexpr int kTasks = 16;
  std::atomic<int> started{0};
  Channel<int> finished(kTasks);
  Gate all_started;
  Runtime rt({.min_workers = 0, .max_workers = 64});  // last: joined before what its tasks use goes
  for (int i = 0; i < kTasks; ++i) {
    rt.Post([&, i] {
      // The atomic increment gives 16 to exactly one task, so the gate is opened once.
      if (++started == kTasks) all_started.open.set_value();
      all_started.Wait();
      finished.TrySend(i);
    });
  }
  for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(finished.Recv());
  // Each task holds its worker until the last has started, so no worker can be reused and 16 tasks
  // need 16 threads.
  EXPECT_EQ(rt.GetStats().started, static_cast<uint64_t>(kTasks));
}

TEST(Runtime, AtTheCapTasksWaitForAFreeWorker) {
  Gate release;
  Channel<int> running(2);
  std::atomic<bool> third{false};
  Channel<bool> third_done(1);
  Runtime rt({.min_workers = 0, .max_workers = 2});
  for (int i = 0; i < 2; ++i) {
    rt.Post([&, i] {
      running.TrySend(i);
      release.Wait();
    });
  }
  // Both workers must be inside their tasks before the third is posted, or it might not have to
  // queue.
  ASSERT_TRUE(running.Recv());
  ASSERT_TRUE(running.Recv());
  rt.Post([&] {
    third = true;
    third_done.TrySend(true);
  });
  auto stats = rt.GetStats();
  EXPECT_EQ(stats.workers, 2);
  EXPECT_EQ(stats.queued, 1);
  EXPECT_FALSE(third);
  release.open.set_value();
  ASSERT_TRUE(third_done.Recv());
}

TEST(Runtime, ABlockedTimerCallbackDelaysNoOtherTimer) {
  Gate release;
  Channel<int> fired(2);
  Runtime rt;
  rt.AddTimer(0s, [&] {
    fired.TrySend(1);
    release.Wait();
  });
  ASSERT_EQ(fired.Recv(), 1);
  rt.AddTimer(0s, [&] { fired.TrySend(2); });
  EXPECT_EQ(fired.Recv(), 2);
  // Opened before rt is destroyed, as its destructor waits for the blocked callback.
  release.open.set_value();
}

TEST(Runtime, CancelAndResetTimers) {
  std::atomic<int> calls{0};
  Channel<int> fired(4);
  Runtime rt;
  auto far = rt.AddTimer(1h, [&] { ++calls; });
  EXPECT_TRUE(rt.CancelTimer(far));
  EXPECT_FALSE(rt.CancelTimer(far));

  // Reset of a pending timer moves it; of a fired one arms it again.
  auto id = rt.AddTimer(1h, [&] { fired.TrySend(1); });
  EXPECT_TRUE(rt.ResetTimer(id, 0s, [&] { fired.TrySend(2); }));
  EXPECT_EQ(fired.Recv(), 2);
  // The timer thread erases the entry before it posts the function, so a callback that has run is
  // no longer pending.
  EXPECT_FALSE(rt.ResetTimer(id, 0s, [&] { fired.TrySend(3); }));
  EXPECT_EQ(fired.Recv(), 3);
  EXPECT_EQ(rt.GetStats().timers, 0);
  EXPECT_EQ(calls, 0);
}

TEST(Runtime, ShutdownDropsTimersFinishesTasksAndJoins) {
  std::atomic<int> timer_calls{0};
  Gate release;
  std::atomic<int> done{0};
  Channel<bool> started(1);
  Runtime rt({.min_workers = 4});
  rt.AddTimer(1h, [&] { ++timer_calls; });
  rt.Post([&] {
    started.TrySend(true);
    release.Wait();
    ++done;
  });
  ASSERT_TRUE(started.Recv());
  // Shutdown blocks until the running task ends, so it gets its own thread while this one opens
  // the gate.
  std::thread shutdown([&] { rt.Shutdown(); });
  release.open.set_value();
  shutdown.join();
  EXPECT_EQ(done, 1);
  EXPECT_EQ(timer_calls, 0);
  auto stats = rt.GetStats();
  EXPECT_EQ(stats.workers, 0);
  EXPECT_EQ(stats.timers, 0);
  // After the shut-down a task still runs, on the caller's thread.
  auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  rt.Post([&] { ran_on = std::this_thread::get_id(); });
  // Post ran the function before returning, so ran_on can be read without waiting.
  EXPECT_EQ(ran_on, caller);
  // After Shutdown, AddTimer still hands out an id but stores no entry, so there is nothing to
  // cancel.
  EXPECT_FALSE(rt.CancelTimer(rt.AddTimer(0s, [&] { ++timer_calls; })));
  rt.Shutdown();
}

TEST(Runtime, IdleWorkersBeyondTheMinimumEnd) {
  constexpr int kTasks = 4;
  std::atomic<int> started{0};
  Gate all_started;
  Runtime rt({.min_workers = 1, .max_workers = 8, .idle_timeout = 1ms});
  TaskGroup group(rt);
  for (int i = 0; i < kTasks; ++i) {
    group.Start([&] {
      if (++started == kTasks) all_started.open.set_value();
      all_started.Wait();
    });
  }
  group.Wait();
  EXPECT_EQ(rt.GetStats().started, static_cast<uint64_t>(kTasks));
  // Bounded: the workers time out on their own, the loop only watches for it.
  for (int i = 0; i < 100'000 && rt.GetStats().workers > 1; ++i) std::this_thread::yield();
  // A worker leaves only while more than min_workers are live: 4 go down to 1, and the last keeps
  // waiting.
  EXPECT_EQ(rt.GetStats().workers, 1);
}

// Threads of this process with that name.
int ThreadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    // getline drops the newline that ends comm. If the thread has ended meanwhile, the name stays
    // empty and is not counted.
    std::getline(std::ifstream(task.path() / "comm"), comm);
    n += comm == name;
  }
  return n;
}

// Named for what they are, not after the thread that happened to need them first.
TEST(Runtime, ThreadsCarryTheirOwnNames) {
  // On Linux a new thread inherits its creator's name, so a thread left unnamed would show this
  // one.
  ASSERT_EQ(::pthread_setname_np(::pthread_self(), "sf-test-caller"), 0);
  Runtime rt;
  const int timers_before = ThreadsNamed("sf-timer");
  auto id = rt.AddTimer(1h, [] {});
  // No wait is needed: AddTimer names the thread before it returns.
  EXPECT_EQ(ThreadsNamed("sf-timer"), timers_before + 1);
  EXPECT_TRUE(rt.CancelTimer(id));
  std::promise<std::string> name;
  rt.Post([&] {
    char buf[16] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    name.set_value(buf);
  });
  // Post names the new worker while holding the pool's lock, which the worker needs before it can
  // take the task.
  EXPECT_EQ(name.get_future().get(), "sf-worker");
  // name is declared after rt and destroyed before it, so the worker is joined here, while the
  // promise still exists.
  rt.Shutdown();
}

TEST(TaskGroup, WaitsForTasksStartedByTasks) {
  std::atomic<int> ran{0};
  Runtime rt;
  {
    Gate release;
    TaskGroup group(rt);
    group.Start([&] {
      release.Wait();
      group.Start([&] {
        group.Start([&] { ++ran; });
        ++ran;
      });
      ++ran;
    });
    release.open.set_value();
    group.Wait();
    // One from each nesting level. Each task starts its child before it ends, so the group always
    // has an unfinished task until the innermost is done.
    EXPECT_EQ(ran, 3);
  }
  // Move-only captures are fine.
  TaskGroup group(rt);
  auto owned = std::make_unique<int>(7);
  std::atomic<int> seen{0};
  group.Start([&seen, p = std::move(owned)] { seen = *p; });
  group.Wait();
  EXPECT_EQ(seen, 7);
}

}  // namespace
}  // namespace base
