/*
 * Raises real SIGINT and SIGTERM in the test process and checks which handler gets them, how its
 * context ends and whether its callback ran. Delivery passes through the signal thread and then
 * the handler's watcher, so the tests call WaitDone() before they read a counter. The signal
 * routes are shared by the whole process, so a signal sent with no handler armed would end the
 * test run.
 */
#include "signal/signal.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

namespace signals {
namespace {

// Before gtest (or anything else) starts a thread, so every thread inherits the mask.
const int kInstalled = (Install(), 0);

using namespace std::chrono_literals;

TEST(Handler, SignalEndsContextThenRunsCallbackOnce) {
  std::atomic<int> calls = 0;
  std::atomic<bool> ctx_done_in_callback = false;
  // Declared before the call so that the callback can capture it by reference; the signal is sent
  // only after the assignment, so the callback finds it set.
  std::shared_ptr<Handler> h;
  h = Handle(base::Background(),
             [&] {
               ctx_done_in_callback = h->Ctx().Done();
               ++calls;
             },
             {SIGINT});
  ::kill(::getpid(), SIGINT);
  h->WaitDone();
  EXPECT_TRUE(h->Ctx().Done());
  EXPECT_TRUE(ctx_done_in_callback);
  EXPECT_EQ(calls, 1);
}

TEST(Handler, LaterHandlerTakesSignalsOver) {
  std::atomic<int> first = 0, second = 0;
  auto a = Handle(base::Background(), [&] { ++first; }, {SIGINT, SIGTERM});
  // Routes are kept per signal: this replaces the SIGTERM entry and leaves SIGINT with the first
  // handler.
  auto b = Handle(base::Background(), [&] { ++second; }, {SIGTERM});
  ::kill(::getpid(), SIGTERM);
  b->WaitDone();
  EXPECT_EQ(second, 1);
  // SIGINT still belongs to the first handler.
  ::kill(::getpid(), SIGINT);
  a->WaitDone();
  EXPECT_EQ(first, 1);
}

TEST(Handler, StopEndsContextWithoutCallback) {
  std::atomic<int> calls = 0;
  auto h = Handle(base::Background(), [&] { ++calls; }, {SIGINT});
  h->Stop();
  // The watcher wakes because the context ended, not because of a signal, and so skips the
  // callback.
  h->WaitDone();
  EXPECT_TRUE(h->Ctx().Done());
  EXPECT_EQ(calls, 0);
}

TEST(Handler, EndedParentGivesFinishedHandler) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  // With the parent already ended no watcher is started and Handle() marks the handler done
  // itself, so IsDone() holds without waiting.
  auto h = Handle(ctx, [] {}, {SIGINT});
  EXPECT_TRUE(h->IsDone());
  // A parent ending later ends the handler too, without a callback.
  std::atomic<int> calls = 0;
  auto [ctx2, cancel2] = base::WithCancel(base::Background());
  auto h2 = Handle(ctx2, [&] { ++calls; }, {SIGINT});
  cancel2();
  h2->WaitDone();
  EXPECT_EQ(calls, 0);
}

TEST(Handler, RestartAfterAnotherHandlerTakesSignalBack) {
  std::atomic<int> first = 0;
  auto a = Handle(base::Background(), [&] { ++first; }, {SIGINT});
  auto b = Handle(base::Background(), [] {}, {SIGINT});
  // Stopping removes the SIGINT route without giving it back to the first handler; until Restart()
  // the signal would end the process.
  b->Stop();
  a->Restart();
  ::kill(::getpid(), SIGINT);
  a->WaitDone();
  EXPECT_EQ(first, 1);
}

TEST(HandlerDeathTest, UnhandledSignalEndsProcess) {
  // The threadsafe style runs the test binary anew for the child, so Install() runs there too and
  // the child has its own signal thread; a plain fork would copy only the calling thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto h = Handle(base::Background(), [] {}, {SIGINT});
        h->Stop();
        ::kill(::getpid(), SIGINT);
        for (int i = 0; i < 100; ++i) ::usleep(100000);  // bounded; the signal ends it first
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

}  // namespace
}  // namespace signals
