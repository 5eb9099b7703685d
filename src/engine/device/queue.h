// The data path's hand-off primitives: a bounded multi-producer, multi-consumer ring whose
// waits sleep on futexes, the device-wide work queue that closes when its last holder lets go,
// and the lock an element carries from the task that queues it to the worker that finishes it.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

namespace engine::device {

// A short busy wait before sleeping: on a busy data path the other side usually answers within
// a few hundred cycles, far sooner than a futex sleep and wake-up would.
inline constexpr int kSpinsBeforeSleep = 256;
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Sleeps while word holds expected, until a wake on word (or a spurious return). The
// standard library's atomic wait spins with sched_yield before it sleeps, which on a busy data
// path costs more system calls than the sleep it saves; these go straight to the kernel.
inline void FutexWait(std::atomic<uint32_t>& word, uint32_t expected) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
// Wakes up to n sleepers on word.
inline void FutexWake(std::atomic<uint32_t>& word, int n) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

// A lock that one task takes and another releases: the queuing task locks an element, the
// crypto worker unlocks it when done, and the peer's sequential task locks it again, waiting
// for the worker. A three-state futex lock (free, held, held with waiters).
class ElementLock {
 public:
  void Lock() {
    uint32_t c = 0;
    if (state_.compare_exchange_strong(c, 1, std::memory_order_acquire)) return;
    for (int i = 0; i < kSpinsBeforeSleep && c == 1; ++i) {
      CpuRelax();
      c = 0;
      if (state_.compare_exchange_weak(c, 1, std::memory_order_acquire)) return;
    }
    if (c != 2) c = state_.exchange(2, std::memory_order_acquire);
    while (c != 0) {
      FutexWait(state_, 2);
      c = state_.exchange(2, std::memory_order_acquire);
    }
  }
  void Unlock() {
    if (state_.exchange(0, std::memory_order_release) == 2) FutexWake(state_, 1);
  }
  bool IsLocked() const { return state_.load(std::memory_order_relaxed) != 0; }

 private:
  std::atomic<uint32_t> state_{0};
};

// A bounded ring for many producers and many consumers (cells stamped with sequence numbers,
// so producers and consumers only contend on their own index). It never waits and never wakes
// anyone: a free list or a staging queue that is only tried pays no barrier for waiters it
// cannot have. BoundedQueue adds the waits.
template <typename T>
class Ring {
 public:
  // capacity is rounded up to a power of two.
  explicit Ring(size_t capacity)
      : mask_(std::bit_ceil(capacity < 2 ? size_t{2} : capacity) - 1), cells_(new Cell[mask_ + 1]) {
    for (size_t i = 0; i <= mask_; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  size_t Capacity() const { return mask_ + 1; }
  // Elements queued now; a snapshot.
  size_t Size() const {
    size_t e = enq_.load(std::memory_order_acquire);
    size_t d = deq_.load(std::memory_order_acquire);
    return e > d ? e - d : 0;
  }

  // Queues v (moved from) unless the ring is full.
  bool TryPush(T& v) {
    size_t pos = enq_.load(std::memory_order_relaxed);
    Cell* c;
    for (;;) {
      c = &cells_[pos & mask_];
      size_t seq = c->seq.load(std::memory_order_acquire);
      auto dif = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
      if (dif == 0) {
        if (enq_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (dif < 0) {
        return false;
      } else {
        pos = enq_.load(std::memory_order_relaxed);
      }
    }
    c->data = std::move(v);
    c->seq.store(pos + 1, std::memory_order_release);
    return true;
  }
  bool TryPush(T&& v) { return TryPush(v); }

  // Takes the oldest element unless the ring is empty.
  bool TryPop(T& out) {
    size_t pos = deq_.load(std::memory_order_relaxed);
    Cell* c;
    for (;;) {
      c = &cells_[pos & mask_];
      size_t seq = c->seq.load(std::memory_order_acquire);
      auto dif = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos + 1);
      if (dif == 0) {
        if (deq_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (dif < 0) {
        return false;
      } else {
        pos = deq_.load(std::memory_order_relaxed);
      }
    }
    out = std::move(c->data);
    c->data = T{};
    c->seq.store(pos + mask_ + 1, std::memory_order_release);
    return true;
  }

 private:
  struct Cell {
    std::atomic<size_t> seq;
    T data{};
  };

  const size_t mask_;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<size_t> enq_{0};
  alignas(64) std::atomic<size_t> deq_{0};
};

// A Ring whose blocking calls sleep on a futex and are woken only when someone waits, so the
// uncontended path makes no system call.
template <typename T>
class BoundedQueue {
 public:
  // capacity is rounded up to a power of two.
  explicit BoundedQueue(size_t capacity) : ring_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  size_t Capacity() const { return ring_.Capacity(); }
  // Elements queued now; a snapshot.
  size_t Size() const { return ring_.Size(); }
  bool IsClosed() const { return closed_.load(std::memory_order_acquire); }

  // Queues v unless the ring is full or closed.
  bool TryPush(T& v) {
    if (IsClosed() || !Enqueue(v)) return false;
    Wake(consumers_, not_empty_, false);
    return true;
  }
  bool TryPush(T&& v) { return TryPush(v); }

  // Queues v, waiting while the ring is full; false (v untouched) once closed.
  bool Push(T v) {
    for (int spins = 0;; ++spins) {
      if (IsClosed()) return false;
      if (Enqueue(v)) {
        Wake(consumers_, not_empty_, false);
        return true;
      }
      if (spins < kSpinsBeforeSleep) {
        CpuRelax();
        continue;
      }
      producers_.fetch_add(1, std::memory_order_seq_cst);
      WaiterFence();
      uint32_t epoch = not_full_.load(std::memory_order_acquire);
      bool queued = !IsClosed() && Enqueue(v);
      if (!queued && !IsClosed()) FutexWait(not_full_, epoch);
      producers_.fetch_sub(1, std::memory_order_relaxed);
      if (queued) {
        Wake(consumers_, not_empty_, false);
        return true;
      }
    }
  }

  // Queues v like Push but leaves waking the consumers to a later WakeConsumers, so that a
  // batch costs at most one wake-up. Before it waits for room it wakes them itself, and runs
  // before_wait: a caller owing other wake-ups settles them there, since the consumers it waits
  // on may be waiting on those.
  template <typename F>
  bool PushQuiet(T v, F&& before_wait) {
    if (IsClosed()) return false;
    if (Enqueue(v)) return true;
    WakeConsumers();
    before_wait();
    return Push(std::move(v));
  }
  bool PushQuiet(T v) {
    return PushQuiet(std::move(v), [] {});
  }
  void WakeConsumers() { Wake(consumers_, not_empty_, false); }

  bool TryPop(T& out) {
    if (!Dequeue(out)) return false;
    Wake(producers_, not_full_, false);
    return true;
  }

  // Takes the oldest element, waiting while the ring is empty; false once it is closed and
  // drained.
  bool Pop(T& out) { return PopBatch(std::span<T>(&out, 1)) == 1; }

  // Takes up to out.size() elements, waiting for the first; 0 once closed and drained.
  size_t PopBatch(std::span<T> out) {
    if (out.empty()) return 0;
    for (int spins = 0;; ++spins) {
      if (Dequeue(out[0])) break;
      if (spins < kSpinsBeforeSleep && !IsClosed()) {
        CpuRelax();
        continue;
      }
      consumers_.fetch_add(1, std::memory_order_seq_cst);
      WaiterFence();
      uint32_t epoch = not_empty_.load(std::memory_order_acquire);
      bool closed = IsClosed();
      bool got = Dequeue(out[0]);
      if (!got && !closed) FutexWait(not_empty_, epoch);
      consumers_.fetch_sub(1, std::memory_order_relaxed);
      if (got) break;
      // Closed was seen before the last look found nothing: every element queued before the
      // close has been taken.
      if (closed) return 0;
    }
    size_t n = 1;
    while (n < out.size() && Dequeue(out[n])) ++n;
    Wake(producers_, not_full_, n > 1);
    return n;
  }

  // Ends every wait; later pushes fail, pops drain what is left.
  void Close() {
    closed_.store(true, std::memory_order_seq_cst);
    for (auto* epoch : {&not_empty_, &not_full_}) {
      epoch->fetch_add(1, std::memory_order_release);
      FutexWake(*epoch, INT_MAX);
    }
  }

 private:
  bool Enqueue(T& v) { return ring_.TryPush(v); }
  bool Dequeue(T& out) { return ring_.TryPop(out); }

  // A waiter counts itself, then looks at the ring again; a waker changes the ring, then looks
  // at the count. The barriers between make sure one of them sees the other. ThreadSanitizer
  // does not follow fences, so under it the waker reads the count with a read-modify-write,
  // which orders the same way through the count itself.
  static void WaiterFence() {
#if !defined(__SANITIZE_THREAD__)
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
  }
  static void Wake(std::atomic<uint32_t>& waiters, std::atomic<uint32_t>& epoch, bool all) {
#if defined(__SANITIZE_THREAD__)
    if (waiters.fetch_add(0, std::memory_order_seq_cst) == 0) return;
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (waiters.load(std::memory_order_relaxed) == 0) return;
#endif
    epoch.fetch_add(1, std::memory_order_release);
    FutexWake(epoch, all ? INT_MAX : 1);
  }

  Ring<T> ring_;
  alignas(64) std::atomic<uint32_t> not_empty_{0};
  std::atomic<uint32_t> consumers_{0};
  alignas(64) std::atomic<uint32_t> not_full_{0};
  std::atomic<uint32_t> producers_{0};
  std::atomic<bool> closed_{false};
};

// A device-wide queue: every task that may write to it holds it, and the last release closes
// it, so it is never written after it closed and its readers end only once it is drained.
template <typename T>
class WorkQueue : public BoundedQueue<T> {
 public:
  // Starts with one hold, the device's.
  explicit WorkQueue(size_t capacity) : BoundedQueue<T>(capacity) {}

  void AddHold(int64_t n = 1) { holders_.fetch_add(n, std::memory_order_relaxed); }
  void ReleaseHold() {
    if (holders_.fetch_sub(1, std::memory_order_acq_rel) == 1) this->Close();
  }
  int64_t Holders() const { return holders_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> holders_{1};
};

}  // namespace engine::device
