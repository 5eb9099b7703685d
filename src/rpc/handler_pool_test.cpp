#include "rpc/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace rpc {
namespace {

// Holds the calls run on the pool until Release, and counts those running.
class Gate {
 public:
  std::function<void()> Call() {
    return [this] {
      std::unique_lock lk(mu_);
      ++running_;
      cv_.notify_all();
      cv_.wait(lk, [this] { return open_; });
      --running_;
      cv_.notify_all();
    };
  }
  bool WaitRunning(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return running_ == n; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lk(mu_);
    open_ = false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  bool open_ = false;
};

// Whether every thread of the pool has counted itself idle (a call's thread does so just after
// the call returns), within a bound so that a broken test fails instead of hanging.
bool AllIdle(const HandlerPool& pool) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto st = pool.GetStats();
    if (st.idle == st.live) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
}

// A burst of calls beyond the idle set gets a thread each while they run at once; the next
// burst of the same size runs on the same threads, starting none.
TEST(HandlerPool, ServesTheNextBurstOnTheThreadsOfTheLast) {
  HandlerPool pool({.idle_threads = 2, .linger = std::chrono::hours(1)});
  Gate gate;
  for (int round = 0; round < 3; ++round) {
    gate.Close();
    for (int i = 0; i < 12; ++i) pool.Run(gate.Call());
    ASSERT_TRUE(gate.WaitRunning(12)) << "round " << round;
    gate.Release();
    ASSERT_TRUE(AllIdle(pool));
  }
  EXPECT_EQ(pool.GetStats().started, 12u);
  EXPECT_EQ(pool.GetStats().live, 12u);
}

// Once a burst is over, the threads beyond the idle set end after the linger; the idle set stays
// and serves the next calls without a new thread.
TEST(HandlerPool, ShrinksToTheIdleSetAfterABurst) {
  HandlerPool pool({.idle_threads = 3, .linger = std::chrono::milliseconds(20)});
  Gate gate;
  for (int i = 0; i < 10; ++i) pool.Run(gate.Call());
  ASSERT_TRUE(gate.WaitRunning(10));
  gate.Release();
  ASSERT_TRUE(pool.WaitLiveAtMost(3, std::chrono::seconds(20)));
  EXPECT_EQ(pool.GetStats().live, 3u);
  ASSERT_TRUE(AllIdle(pool));
  gate.Close();
  for (int i = 0; i < 3; ++i) pool.Run(gate.Call());
  ASSERT_TRUE(gate.WaitRunning(3));
  EXPECT_EQ(pool.GetStats().started, 10u);
  gate.Release();
}

// Calls one after another take the thread that went idle last, so a pool grown by a burst serves
// a trickle on one thread and the rest can end.
TEST(HandlerPool, OneCallAtATimeKeepsToOneThread) {
  HandlerPool pool({.idle_threads = 1, .linger = std::chrono::milliseconds(50)});
  Gate gate;
  for (int i = 0; i < 6; ++i) pool.Run(gate.Call());
  ASSERT_TRUE(gate.WaitRunning(6));
  gate.Release();
  ASSERT_TRUE(gate.WaitRunning(0));
  std::mutex mu;
  std::set<std::thread::id> used;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(AllIdle(pool));
    std::promise<void> done;
    pool.Run([&] {
      std::lock_guard lk(mu);
      used.insert(std::this_thread::get_id());
      done.set_value();
    });
    done.get_future().wait();
  }
  EXPECT_EQ(used.size(), 1u);
  ASSERT_TRUE(pool.WaitLiveAtMost(1, std::chrono::seconds(20)));
  EXPECT_EQ(pool.GetStats().started, 6u);
}

TEST(HandlerPool, StopWaitsForTheCallsRunning) {
  auto pool = std::make_unique<HandlerPool>(HandlerPool::Options{.idle_threads = 1});
  Gate gate;
  std::atomic<int> ended = 0;
  for (int i = 0; i < 4; ++i) {
    pool->Run([&, call = gate.Call()] {
      call();
      ++ended;
    });
  }
  ASSERT_TRUE(gate.WaitRunning(4));
  std::thread stopper([&] { pool->Stop(); });
  gate.Release();
  stopper.join();
  EXPECT_EQ(ended.load(), 4);
  EXPECT_EQ(pool->GetStats().live, 0u);
}

}  // namespace
}  // namespace rpc
