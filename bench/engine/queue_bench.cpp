// Throughput of the data path's hand-off: the device-wide work queue with batch dequeue, the
// element lock passed between tasks, and the buffer pools.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "engine/device/pools.h"
#include "engine/device/queue.h"

namespace engine::device {
namespace {

// Producers push element pointers, consumers take them in batches; items per second overall.
void BM_WorkQueueHandOff(benchmark::State& state) {
  const int producers = static_cast<int>(state.range(0));
  const int consumers = static_cast<int>(state.range(1));
  constexpr int kPerProducer = 200000;
  int64_t items = 0;
  for (auto _ : state) {
    WorkQueue<QueueOutboundElement*> q(QueueOutboundSize);
    q.AddHold(producers);
    QueueOutboundElement elem;
    std::vector<std::thread> threads;
    for (int c = 0; c < consumers; ++c) {
      threads.emplace_back([&] {
        QueueOutboundElement* batch[64];
        while (size_t n = q.PopBatch(batch)) benchmark::DoNotOptimize(batch[n - 1]);
      });
    }
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        for (int i = 0; i < kPerProducer; ++i) q.Push(&elem);
        q.ReleaseHold();
      });
    }
    q.ReleaseHold();
    for (auto& t : threads) t.join();
    items += int64_t{producers} * kPerProducer;
  }
  state.SetItemsProcessed(items);
}
BENCHMARK(BM_WorkQueueHandOff)->Args({1, 1})->Args({2, 4})->Args({4, 4})->UseRealTime();

// One packet's round through the pools: element and buffer out, back in.
void BM_PoolRoundTrip(benchmark::State& state) {
  Pools pools;
  for (auto _ : state) {
    QueueOutboundElement* e = pools.GetOutboundElement();
    e->buffer = pools.GetMessageBuffer();
    benchmark::DoNotOptimize(e->buffer);
    pools.PutMessageBuffer(e->buffer);
    pools.PutOutboundElement(e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolRoundTrip);

// A queuing task locks, a worker unlocks, the sequential task waits for it: the element lock
// passed between two threads.
void BM_ElementLockPingPong(benchmark::State& state) {
  constexpr int kRounds = 100000;
  for (auto _ : state) {
    std::vector<ElementLock> locks(64);
    BoundedQueue<ElementLock*> to_worker(64);
    std::thread worker([&] {
      for (int i = 0; i < kRounds; ++i) {
        ElementLock* l = nullptr;
        if (to_worker.Pop(l)) l->Unlock();
      }
    });
    for (int i = 0; i < kRounds; ++i) {
      ElementLock& l = locks[i % 64];
      l.Lock();
      to_worker.Push(&l);
      l.Lock();  // waits for the worker
      l.Unlock();
    }
    worker.join();
  }
  state.SetItemsProcessed(state.iterations() * kRounds);
}
BENCHMARK(BM_ElementLockPingPong)->UseRealTime();

}  // namespace
}  // namespace engine::device
