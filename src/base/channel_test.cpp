/*
 * Drives channels, selects and the sync helpers with real threads and checks the outcome by
 * counting values rather than by timing. Each test sets up channels, starts threads that block on
 * them, then forces the event under test: a receive, a close, a cancel or a timeout. Results
 * shared with a thread are asserted after it is joined or a wait group has released the test, so
 * no assertion depends on how the threads were scheduled. Waits meant to expire last about 1ms,
 * while hour-long limits are there only to be overtaken by a cancel.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace base {
namespace {

TEST(Channel, SendsWithoutReceiverOnlyIntoFreeBufferPlaces) {
  // Capacity 0 has no free place, so even the first try must fail; with 3, the values 0, 1 and 2
  // go in and 99 is refused.
  for (size_t cap : {0u, 1u, 3u}) {
    SCOPED_TRACE(cap);
    Channel<int> ch(cap);
    for (size_t i = 0; i < cap; ++i) EXPECT_TRUE(ch.TrySend(static_cast<int>(i)));
    EXPECT_FALSE(ch.TrySend(99));
    EXPECT_FALSE(ch.SendFor(100, 1ms));
    EXPECT_EQ(ch.Len(), cap);
    EXPECT_EQ(ch.Cap(), cap);
    for (size_t i = 0; i < cap; ++i) EXPECT_EQ(ch.TryRecv(), static_cast<int>(i));
    // Neither the refused nor the timed-out value was left behind.
    EXPECT_EQ(ch.TryRecv(), std::nullopt);
  }
}

TEST(Channel, HandOverCompletesWhenReceiverTakesValue) {
  Channel<std::string> ch;
  std::optional<std::string> got;
  std::thread receiver([&] { got = ch.Recv(); });
  EXPECT_TRUE(ch.Send("hello"));  // returns only once the receiver has it
  receiver.join();
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(ch.Len(), 0u);

  // A blocked sender is found by a non-blocking receive.
  std::atomic<bool> sent{false};
  // The first tries may run before this thread has reached its send, so the loop below yields and
  // tries again.
  std::thread sender([&] {
    ch.Send("late");
    sent = true;
  });
  std::optional<std::string> v;
  for (int i = 0; i < 10'000'000 && !v; ++i) {
    v = ch.TryRecv();
    if (!v) std::this_thread::yield();
  }
  sender.join();
  EXPECT_EQ(v, "late");
  // Read after the join, so the flag must have been set once the receive released the sender.
  EXPECT_TRUE(sent);
}

// A timed or cancelled send racing a receiver is either delivered (and reported so) or not
// delivered at all: values reported as sent equal values received.
TEST(Channel, RetractedSendsAreNeverDelivered) {
  for (size_t cap : {0u, 1u}) {
    SCOPED_TRACE(cap);
    Channel<int> ch(cap);
    auto [ctx, cancel] = WithCancel(Background());
    std::atomic<int> received{0};
    // The thread holds its own copy of the context, which stays uncancelled until the receiver has
    // ended. Close is therefore what stops this loop.
    std::thread receiver([&, ctx = ctx] {
      while (ch.Recv(ctx)) ++received;
    });
    int sent = 0;
    for (int i = 0; i < 2000; ++i) {
      // Timeouts cycle through 0 to 6 microseconds, so some expire just as the receiver arrives.
      if (ch.SendFor(i, std::chrono::microseconds(i % 7))) ++sent;
      auto [sctx, scancel] = WithCancel(Background());
      // Every third send starts with a context that is already done. Either result is accepted, as
      // long as the return value matches what the receiver counts. The other sends have no limit
      // and wait for delivery.
      if (i % 3 == 0) scancel();
      if (ch.Send(sctx, i)) ++sent;
    }
    // Closing before the join lets the receiver take a value still in the buffer, which was
    // already counted as sent, and then end.
    ch.Close();
    receiver.join();
    EXPECT_EQ(received.load(), sent);
    cancel();
  }
}

TEST(Channel, CloseFailsBlockedSenderAndEndsBlockedReceiver) {
  Channel<int> full(1);
  Channel<int> empty(0);
  ASSERT_TRUE(full.TrySend(1));
  // Starting values of -1 here and 5 below differ from the expected results, so a thread that
  // never stored its result fails the test.
  std::atomic<int> send_result{-1};
  std::optional<int> recv_result = 5;
  // The buffer is full and nothing is received until after the join, so this send can end only
  // through the close, whether it blocks before the close or starts after it.
  std::thread sender([&] { send_result = full.Send(2) ? 1 : 0; });
  std::thread receiver([&] { recv_result = empty.Recv(); });
  full.Close();
  empty.Close();
  full.Close();  // idempotent
  sender.join();
  receiver.join();
  EXPECT_EQ(send_result, 0);
  EXPECT_EQ(recv_result, std::nullopt);
  // Buffered values are drained before the closure shows.
  EXPECT_EQ(full.Recv(), 1);
  EXPECT_EQ(full.Recv(), std::nullopt);
  EXPECT_FALSE(full.TrySend(3));
  EXPECT_TRUE(full.IsClosed());
}

TEST(Channel, BlockedSendersKeepOrderThroughBuffer) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(0));
  WaitGroup wg;
  wg.Add(1);
  // With one place taken by 0, the value 1 must wait or arrive later; in both cases it has to come
  // out second.
  std::thread sender([&] {
    ch.Send(1);
    wg.Done();
  });
  EXPECT_EQ(ch.Recv(), 0);
  EXPECT_EQ(ch.Recv(), 1);
  wg.Wait();
  sender.join();
}

TEST(Channel, RecvEndsWhenParentContextCancelled) {
  auto [parent, cancel] = WithCancel(Background());
  // The child's own limit is an hour away, so only the parent's cancel can end the receive in
  // time.
  auto [child, c2] = WithTimeout(parent, std::chrono::hours(1));
  Channel<int> ch;
  std::optional<int> got = 1;
  std::thread t([&, child = child] { got = ch.Recv(child); });
  cancel();
  t.join();
  EXPECT_EQ(got, std::nullopt);
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(ch.Send(child, 3));
  EXPECT_EQ(ch.RecvFor(1ms), std::nullopt);
}

TEST(Select, PicksAmongReadyCasesAtRandom) {
  // Each channel holds 1000 values, as many as there are selects, so neither runs empty and both
  // cases are ready every time, even if one channel were always picked.
  Channel<int> a(1000), b(1000);
  for (int i = 0; i < 1000; ++i) {
    a.TrySend(i);
    b.TrySend(i);
  }
  int from_a = 0, from_b = 0;
  for (int i = 0; i < 1000; ++i) {
    Select sel;
    sel.OnRecv(a, [&](std::optional<int>) { ++from_a; });
    sel.OnRecv(b, [&](std::optional<int>) { ++from_b; });
    sel.Wait();
  }
  EXPECT_EQ(from_a + from_b, 1000);
  // An even choice gives about 500 each. The bound of 100 is far enough below that to tolerate
  // chance, yet it fails if one case is always preferred.
  EXPECT_GT(from_a, 100);
  EXPECT_GT(from_b, 100);
}

TEST(Select, FiresTheOneReadyCase) {
  struct Case {
    std::string name;
    bool value_ready;
    bool ctx_done;
    bool with_default;
    bool send_room;
    std::vector<int> allowed;  // case indices: 0 recv, 1 send, 2 done, 3 timeout, 4 default
  };
  std::vector<Case> cases = {
      {"value", true, false, false, false, {0}},           {"send room", false, false, false, true, {1}},
      {"done context", false, true, false, false, {2}},    {"timeout", false, false, false, false, {3}},
      {"default", false, false, true, false, {4}},         {"value beats default", true, false, true, false, {0}},
      {"value or done", true, true, false, false, {0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without send room the channel has capacity 0 and no receiver, so the send case can never
    // become ready.
    Channel<int> in(1), out(c.send_room ? 1 : 0);
    if (c.value_ready) in.TrySend(7);
    auto [ctx, cancel] = WithCancel(Background());
    if (c.ctx_done) cancel();
    Select sel;
    int fired_fn = -1;
    // Cases are added in the order of the indices in the table, since the value returned by Wait
    // is compared with them. The default comes last because it is optional and must not shift the
    // others.
    sel.OnRecv(in, [&](std::optional<int> v) {
      fired_fn = 0;
      EXPECT_EQ(v, 7);
    });
    sel.OnSend(out, 8, [&](bool ok) {
      fired_fn = 1;
      EXPECT_TRUE(ok);
    });
    sel.OnDone(ctx, [&] { fired_fn = 2; });
    // Present in every row, so a row with nothing else ready ends after 1ms instead of blocking.
    sel.OnTimeout(1ms, [&] { fired_fn = 3; });
    if (c.with_default) sel.OnDefault([&] { fired_fn = 4; });
    int fired = sel.Wait();
    EXPECT_EQ(fired, fired_fn);
    EXPECT_NE(std::find(c.allowed.begin(), c.allowed.end(), fired), c.allowed.end()) << fired;
    // Only the case that fired consumed or placed anything.
    EXPECT_EQ(in.Len(), (c.value_ready && fired != 0) ? 1u : 0u);
    EXPECT_EQ(out.Len(), fired == 1 ? 1u : 0u);
  }
}

TEST(Select, ClosedChannelFiresReceiveWithNothingAndFailsSend) {
  Channel<int> ch(1);
  ch.Close();
  Select r;
  // Without a callback, the index returned here is the handle for fetching the result after Wait.
  int i = r.OnRecv(ch);
  EXPECT_EQ(r.Wait(), i);
  EXPECT_EQ(r.TakeRecv<int>(i), std::nullopt);
  Select s;
  int j = s.OnSend(ch, 1);
  EXPECT_EQ(s.Wait(), j);
  EXPECT_FALSE(s.SendOk(j));
}

// Many producers, one consumer selecting over two channels and a send-back channel: every value
// arrives exactly once, and a select never completes two operations.
TEST(Select, ExactlyOneCaseCompletesUnderContention) {
  Channel<int> a(0), b(2), acks(0);
  constexpr int kPerProducer = 500;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      // Odd producers use the unbuffered channel and even ones the buffered one, so direct
      // hand-over and buffering compete within the same select.
      auto& ch = p % 2 ? a : b;
      for (int i = 0; i < kPerProducer; ++i) ch.Send(i);
    });
  }
  std::atomic<int> acked{0};
  std::thread acker([&] {
    while (acks.Recv()) ++acked;
  });
  int received = 0, ack_sent = 0;
  while (received < 4 * kPerProducer) {
    Select sel;
    sel.OnRecv(a, [&](std::optional<int> v) { received += v.has_value(); });
    sel.OnRecv(b, [&](std::optional<int> v) { received += v.has_value(); });
    // Often ready together with the receives. If one select completed both, or reported an ack
    // that was not delivered, the totals at the end would differ.
    sel.OnSend(acks, 1, [&](bool ok) { ack_sent += ok; });
    sel.Wait();
  }
  for (auto& t : producers) t.join();
  // The acker loops until its channel closes, so the close has to precede its join.
  acks.Close();
  acker.join();
  EXPECT_EQ(received, 4 * kPerProducer);
  EXPECT_EQ(acked.load(), ack_sent);
}

TEST(Select, SendAndReceiveOnSameChannelNeverPairWithItself) {
  Channel<int> ch(0);
  Select sel;
  sel.OnRecv(ch);
  sel.OnSend(ch, 1);
  // Index 2 is the only way out; a select that matched its own send and receive would return 0 or
  // 1.
  sel.OnTimeout(1ms);
  EXPECT_EQ(sel.Wait(), 2);
}

TEST(Sync, OnceRunsOnceAndWaitGroupWaitsForAll) {
  Once once;
  std::atomic<int> runs{0};
  WaitGroup wg;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    // Counted before the thread starts, otherwise Wait could see zero and return while threads are
    // still to come.
    wg.Add();
    ts.emplace_back([&] {
      once.Do([&] { ++runs; });
      wg.Done();
    });
  }
  // Waiting comes before the joins, so the checks below rely on the wait group alone.
  wg.Wait();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(once.Done());
  for (auto& t : ts) t.join();
}

}  // namespace
}  // namespace base
