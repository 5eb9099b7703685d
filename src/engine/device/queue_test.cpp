#include <atomic>
#include <cstring>
#include <numeric>
#include <thread>

#include <gtest/gtest.h>

#include "engine/conn/linux_bind.h"
#include "engine/device/pools.h"
#include "engine/device/queue.h"
#include "engine/device/route_listener.h"
#include "testing/fakeclock/fake_clock.h"

namespace engine::device {
namespace {

TEST(BoundedQueue, KeepsOrderAndRefusesBeyondItsRoom) {
  BoundedQueue<int> q(4);
  EXPECT_EQ(q.Capacity(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(q.TryPush(i));
  EXPECT_FALSE(q.TryPush(9));
  int batch[8];
  EXPECT_EQ(q.PopBatch(std::span<int>(batch, 3)), 3u);
  EXPECT_EQ((std::vector<int>(batch, batch + 3)), (std::vector<int>{0, 1, 2}));
  int v = -1;
  EXPECT_TRUE(q.TryPop(v));
  EXPECT_EQ(v, 3);
  EXPECT_FALSE(q.TryPop(v));
}

TEST(BoundedQueue, FullPushWaitsForRoom) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.TryPush(1));
  ASSERT_TRUE(q.TryPush(2));
  std::thread producer([&] { EXPECT_TRUE(q.Push(3)); });
  int v;
  ASSERT_TRUE(q.Pop(v));
  producer.join();  // would hang if the push never resumed
  ASSERT_TRUE(q.Pop(v));
  ASSERT_TRUE(q.Pop(v));
  EXPECT_EQ(v, 3);
}

// A quiet push that must wait for room first settles what its caller owes: the consumer that
// would make room may be waiting on work the caller queued elsewhere without a wake-up.
TEST(BoundedQueue, QuietPushSettlesOwedWakesBeforeItWaits) {
  BoundedQueue<int> q(2);
  std::atomic<int> settled = 0;
  const int room = static_cast<int>(q.Capacity());
  for (int i = 0; i < room; ++i) ASSERT_TRUE(q.PushQuiet(i, [&] { ++settled; }));
  EXPECT_EQ(settled.load(), 0) << "room was free: nothing to settle";
  std::thread consumer([&] {
    // Makes room only once the owed wake-ups are settled, as a receiver waiting on another
    // queue's work would.
    while (settled.load() == 0) std::this_thread::yield();
    int v;
    EXPECT_TRUE(q.Pop(v));
  });
  EXPECT_TRUE(q.PushQuiet(99, [&] { ++settled; }));  // would wait forever without the settle
  consumer.join();
  EXPECT_EQ(settled.load(), 1);
  int v = -1;
  while (q.TryPop(v)) {}
  EXPECT_EQ(v, 99);
}

TEST(WorkQueue, ClosesOnceTheLastHolderLetsGoAndIsDrainedFirst) {
  WorkQueue<int> q(16);
  q.AddHold(2);  // two writers besides the device
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.Push(i));
  q.ReleaseHold();
  q.ReleaseHold();
  EXPECT_FALSE(q.IsClosed());
  q.ReleaseHold();
  EXPECT_TRUE(q.IsClosed());
  EXPECT_FALSE(q.Push(9));
  int batch[16];
  EXPECT_EQ(q.PopBatch(batch), 5u);
  EXPECT_EQ(q.PopBatch(batch), 0u);
}

TEST(WorkQueue, ManyWritersAndReadersLoseNothing) {
  constexpr int kWriters = 4, kReaders = 4, kEach = 20000;
  WorkQueue<int> q(64);
  q.AddHold(kWriters);
  std::vector<std::thread> threads;
  std::atomic<int64_t> sum{0}, count{0};
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      int batch[16];
      while (size_t n = q.PopBatch(batch)) {
        for (size_t i = 0; i < n; ++i) sum += batch[i];
        count += static_cast<int64_t>(n);
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(q.Push(w * kEach + i));
      q.ReleaseHold();
    });
  }
  q.ReleaseHold();
  for (auto& t : threads) t.join();
  int64_t n = int64_t{kWriters} * kEach;
  EXPECT_EQ(count.load(), n);
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(ElementLock, ReleasedByAnotherTask) {
  ElementLock lock;
  lock.Lock();
  std::atomic<bool> taken{false};
  std::thread consumer([&] {
    lock.Lock();  // waits for the worker
    taken = true;
    lock.Unlock();
  });
  std::thread worker([&] { lock.Unlock(); });
  worker.join();
  consumer.join();
  EXPECT_TRUE(taken);
  EXPECT_FALSE(lock.IsLocked());
}

TEST(Pools, ReturnedElementsComeBackEmpty) {
  Pools pools;
  QueueInboundElement* e = pools.GetInboundElement();
  e->buffer = pools.GetMessageBuffer();
  e->packet = std::span<uint8_t>(e->buffer->bytes.data(), 10);
  e->counter = 7;
  e->keypair = std::make_shared<Keypair>();
  e->endpoint = *conn::ParseLinuxEndpoint("192.0.2.1:1");
  pools.PutMessageBuffer(e->buffer);
  pools.PutInboundElement(e);
  QueueInboundElement* again = pools.GetInboundElement();
  EXPECT_EQ(again, e);  // reused, not allocated
  EXPECT_EQ(again->buffer, nullptr);
  EXPECT_EQ(again->packet.data(), nullptr);
  EXPECT_EQ(again->keypair, nullptr);
  EXPECT_EQ(again->endpoint, nullptr);
  EXPECT_NE(pools.GetSpareEndpoint(), nullptr);  // kept for the receive path
  pools.PutInboundElement(again);
}

TEST(WaitPool, BoundedPoolWaitsForAReturn) {
  WaitPool<int> pool(1);
  int* a = pool.Get();
  std::thread other([&] { pool.Put(pool.Get()); });
  pool.Put(a);
  other.join();  // would hang if Get never woke
  EXPECT_EQ(pool.Count(), 0u);
}

TEST(WaitPool, TrimFreesOnlyWhatStayedUnused) {
  struct Case {
    const char* name;
    size_t out_again;  // objects taken (and returned) between the two trims
    size_t keep;
    size_t free_after;
  };
  // Ten objects made and returned; the first trim sees them made in its interval, so it keeps
  // them all. The second frees those no Get needed since, down to keep.
  const Case cases[] = {
      {"idle", 0, 2, 2},
      {"idle, keep above what is free", 0, 20, 10},
      {"three needed again", 3, 0, 3},
      {"all needed again", 10, 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WaitPool<int> pool;
    std::vector<int*> out;
    for (int i = 0; i < 10; ++i) out.push_back(pool.Get());
    for (int* x : out) pool.Put(x);
    EXPECT_TRUE(pool.Trim(0));
    EXPECT_EQ(pool.Free(), 10u);
    out.clear();
    for (size_t i = 0; i < c.out_again; ++i) out.push_back(pool.Get());
    for (int* x : out) pool.Put(x);
    EXPECT_EQ(pool.Trim(c.keep), c.free_after > c.keep);
    EXPECT_EQ(pool.Free(), c.free_after);
    EXPECT_EQ(pool.Made(), 10u);
  }
}

TEST(Pools, BufferMemoryOfABurstGoesBackOnceTrafficStops) {
  fakeclock::FakeClock clock;
  auto pools = std::make_shared<Pools>(clock);
  std::vector<MessageBuffer*> burst;
  for (int i = 0; i < 100; ++i) {
    burst.push_back(pools->GetMessageBuffer());
    burst.back()->bytes.fill(0xAB);  // the pages are really used
  }
  for (MessageBuffer* b : burst) pools->PutMessageBuffer(b);
  EXPECT_EQ(pools->FreeMessageBuffers(), 100u);
  ASSERT_EQ(clock.Pending(), 1u);  // a trim is due

  clock.Advance(kPoolTrimInterval);  // the burst made them in this interval: all kept
  EXPECT_EQ(pools->FreeMessageBuffers(), 100u);
  clock.Advance(kPoolTrimInterval);  // unused for a whole interval
  EXPECT_EQ(pools->FreeMessageBuffers(), kKeepFreeBuffers);
  EXPECT_EQ(clock.Pending(), 0u);  // nothing left to trim: no timer

  // Later traffic is served from what was kept; with nothing above it, no trim is armed.
  MessageBuffer* b = pools->GetMessageBuffer();
  pools->PutMessageBuffer(b);
  EXPECT_EQ(pools->MessageBuffersMade(), 100u);
  EXPECT_EQ(clock.Pending(), 0u);
}

TEST(Pools, ASharedBufferGoesBackWithItsLastHolder) {
  auto pools = std::make_shared<Pools>();
  MessageBuffer* b = pools->GetMessageBuffer();
  const size_t free_before = pools->FreeMessageBuffers();
  EXPECT_TRUE(Pools::SoleHolder(b));
  Pools::HoldMessageBuffer(b);  // two datagrams of one coalesced receive
  Pools::HoldMessageBuffer(b);
  EXPECT_FALSE(Pools::SoleHolder(b));
  for (int holders = 3; holders > 1; --holders) {
    pools->PutMessageBuffer(b);
    EXPECT_EQ(pools->FreeMessageBuffers(), free_before) << holders;
  }
  EXPECT_TRUE(Pools::SoleHolder(b));
  pools->PutMessageBuffer(b);
  EXPECT_EQ(pools->FreeMessageBuffers(), free_before + 1);
  // Handed out again, it starts with one holder.
  EXPECT_EQ(pools->GetMessageBuffer(), b);
  EXPECT_TRUE(Pools::SoleHolder(b));
  pools->PutMessageBuffer(b);
}

TEST(AutodrainingQueue, FlushReturnsElementsAfterTheirWorkers) {
  auto pools = std::make_shared<Pools>();
  AutodrainingInboundQueue q(pools, 8);
  q.Flush();  // empty: returns at once

  QueueInboundElement* e = pools->GetInboundElement();
  e->buffer = pools->GetMessageBuffer();
  e->mutex.Lock();  // a worker still has it
  ASSERT_TRUE(q.TryPush(e));
  ASSERT_TRUE(q.TryPush(nullptr));  // a stop marker is skipped
  std::atomic<bool> flushed{false};
  std::thread flusher([&] {
    q.Flush();
    flushed = true;
  });
  e->mutex.Unlock();  // the worker finishes
  flusher.join();
  EXPECT_TRUE(flushed);
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_EQ(pools->GetInboundElement(), e);
  pools->PutInboundElement(e);
}

TEST(AutodrainingQueue, DroppedQueueReturnsWhatItHeld) {
  auto pools = std::make_shared<Pools>();
  QueueOutboundElement* e = pools->GetOutboundElement();
  e->buffer = pools->GetMessageBuffer();
  MessageBuffer* buffer = e->buffer;
  {
    AutodrainingOutboundQueue q(pools, 8);
    ASSERT_TRUE(q.TryPush(e));
  }
  EXPECT_EQ(pools->GetOutboundElement(), e);
  EXPECT_EQ(pools->GetMessageBuffer(), buffer);
  pools->PutMessageBuffer(buffer);
  pools->PutOutboundElement(e);
}

// ---- route listener formats ----

TEST(RouteQuery, Layout) {
  auto q = RouteQuery(2, {10, 9, 9, 9}, {10, 1, 0, 1}, 51820);
  const uint8_t want[52] = {52, 0,  0,  0, 26,   0,    1, 0, 2, 0, 0, 0, 0, 0, 0, 0,  // header
                            2,  32, 32, 0, 0,    0,    0, 0, 0, 0, 0, 0,              // route message
                            8,  0,  1,  0, 10,   9,    9, 9,                          // destination
                            8,  0,  2,  0, 10,   1,    0, 1,                          // source
                            8,  0,  16, 0, 0x6c, 0xca, 0, 0};                         // mark
  EXPECT_TRUE(std::equal(q.begin(), q.end(), want));
}

std::vector<uint8_t> RouteMessage(uint16_t type, uint32_t seq, std::vector<std::pair<uint16_t, uint32_t>> attrs) {
  std::vector<uint8_t> m(28, 0);
  for (auto [t, v] : attrs) {
    uint8_t a[8];
    uint16_t len = 8;
    std::memcpy(a, &len, 2);
    std::memcpy(a + 2, &t, 2);
    std::memcpy(a + 4, &v, 4);
    m.insert(m.end(), a, a + 8);
  }
  uint32_t len = static_cast<uint32_t>(m.size());
  std::memcpy(m.data(), &len, 4);
  std::memcpy(m.data() + 4, &type, 2);
  std::memcpy(m.data() + 8, &seq, 4);
  return m;
}

TEST(WalkRouteMessages, SortsRepliesFromAnnouncements) {
  constexpr uint16_t kNew = 24, kDel = 25, kGetLink = 18, kOif = 4, kTable = 15;
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> msgs;
    bool keep_going;  // what reply answers
    std::vector<std::pair<uint32_t, uint32_t>> replies;
    int announcements;
  };
  const Case cases[] = {
      {"announcements", {RouteMessage(kNew, 0, {}), RouteMessage(kDel, 70000, {})}, true, {}, 2},
      {"reply with its output interface", {RouteMessage(kNew, 3, {{kTable, 254}, {kOif, 5}})}, true, {{3, 5}}, 0},
      {"a reply that matched stops its message",
       {RouteMessage(kNew, 1, {{kOif, 5}, {kOif, 6}}), RouteMessage(kNew, 2, {{kOif, 7}})},
       false,
       {{1, 5}, {2, 7}},
       0},
      {"other messages are skipped", {RouteMessage(kGetLink, 0, {{kOif, 5}})}, true, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> d;
    for (const auto& m : c.msgs) d.insert(d.end(), m.begin(), m.end());
    std::vector<std::pair<uint32_t, uint32_t>> replies;
    int announcements = 0;
    WalkRouteMessages(
        d,
        [&](uint32_t seq, uint32_t oif) {
          replies.emplace_back(seq, oif);
          return c.keep_going;
        },
        [&] { ++announcements; });
    EXPECT_EQ(replies, c.replies);
    EXPECT_EQ(announcements, c.announcements);
  }

  // A malformed attribute ends its message, a malformed message the datagram.
  auto bad = RouteMessage(kNew, 1, {{kOif, 5}});
  bad[28] = 2;  // attribute length below its header
  auto truncated = RouteMessage(kNew, 0, {});
  truncated[0] = 200;
  std::vector<uint8_t> d = bad;
  d.insert(d.end(), truncated.begin(), truncated.end());
  int calls = 0;
  WalkRouteMessages(
      d, [&](uint32_t, uint32_t) { return ++calls, true; }, [&] { ++calls; });
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace engine::device
