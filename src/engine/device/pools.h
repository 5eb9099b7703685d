// Reusable packet buffers and queue elements, and the queues that carry them: in the steady
// state the data path allocates nothing per packet.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <type_traits>

#include <sys/mman.h>

#include "base/clock.h"
#include "engine/conn/bind.h"
#include "engine/device/keypair.h"
#include "engine/device/queue.h"
#include "engine/device/timers.h"

namespace engine::device {

class Peer;

inline constexpr size_t MaxMessageSize = 65535;
inline constexpr size_t QueueStagedSize = 128;
inline constexpr size_t QueueOutboundSize = 1024;
inline constexpr size_t QueueInboundSize = 1024;
inline constexpr size_t QueueHandshakeSize = 1024;
// From this many elements waiting in a peer's queue on, new elements go to the crypto workers
// as well: only a long queue has parallel work to give them.
inline constexpr size_t kWorkerBacklog = 128;
// Packets one system call sends at most.
inline constexpr size_t kMaxSendBatch = 64;

struct MessageBuffer {
  // Holders of the buffer, touched only through std::atomic_ref: one, or where the datagrams of
  // one coalesced receive are opened where they lie, one more per datagram still in flight. It
  // shares its cache line with the transport header, which every task that hands the buffer on
  // touches anyway: a line of its own cost each of them a miss per packet.
  alignas(64) uint32_t holds;
  uint8_t room_[44];                          // so that bytes 16 onward start a line
  std::array<uint8_t, MaxMessageSize> bytes;  // left uninitialised: every use writes before it reads
};

// An element's crypto is done either by the peer's sequential task when it takes the element
// (the common case: no hand-off), or, when the peer's queue is long enough for parallel work to
// pay, by a crypto worker: then the element is locked until the worker is done.
struct QueueInboundElement {
  ElementLock mutex;
  bool by_worker = false;
  MessageBuffer* buffer = nullptr;
  std::span<uint8_t> packet;  // a view into buffer; data() none: absent (decryption failed)
  uint64_t counter = 0;
  std::shared_ptr<Keypair> keypair;
  std::shared_ptr<conn::Endpoint> endpoint;
};

struct QueueOutboundElement {
  ElementLock mutex;
  bool by_worker = false;
  MessageBuffer* buffer = nullptr;
  std::span<uint8_t> packet;
  uint64_t nonce = 0;
  std::shared_ptr<Keypair> keypair;
};

// The largest handshake message (an initiation).
inline constexpr size_t MaxHandshakeMessageSize = 148;

// A handshake message travels in the element itself, not in a message buffer: a queue full of
// 148-byte messages would otherwise hold a 64 KiB buffer for each, and every burst that filled
// it further would leave the pool that many more buffers to keep for good.
struct QueueHandshakeElement {
  uint32_t msg_type = 0;
  std::shared_ptr<conn::Endpoint> endpoint;
  uint8_t size = 0;
  std::array<uint8_t, MaxHandshakeMessageSize> buffer;  // left uninitialised past size

  std::span<uint8_t> Packet() { return std::span(buffer.data(), size); }
  std::span<const uint8_t> Packet() const { return std::span(buffer.data(), size); }
};

// How a pool makes and deletes its objects: on the heap, left uninitialised where the type
// allows (every use writes before it reads).
template <typename T>
struct HeapAllocator {
  static T* New() { return std::make_unique_for_overwrite<T>().release(); }
  static void Delete(T* x) { std::unique_ptr<T> drop(x); }
};

// Pages of their own for large buffers: the allocator's arenas would keep a freed 64 KiB buffer
// for later (and a single large free raises the threshold below which they keep everything),
// so memory a burst took would never go back to the system. A buffer in its own mapping goes
// back the moment the pool lets it go. The pages stay untouched until first written.
template <typename T>
struct PageAllocator {
  static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
  static T* New() {
    void* p = ::mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  static void Delete(T* x) { ::munmap(x, sizeof(T)); }
};

// A pool of free objects. With max above 0, Get waits while max objects are out; with 0 it
// never waits and nothing bounds the objects in use. Free objects beyond the cache's room are
// deleted, so a burst does not pin its memory for ever; Trim lets go of those that stayed
// unused for a while.
template <typename T, typename Alloc = HeapAllocator<T>>
class WaitPool {
 public:
  explicit WaitPool(uint32_t max = 0, size_t cache = 1024) : max_(max), free_(cache) {}
  ~WaitPool() {
    T* x;
    while (free_.TryPop(x)) Alloc::Delete(x);
  }
  WaitPool(const WaitPool&) = delete;
  WaitPool& operator=(const WaitPool&) = delete;

  T* Get() {
    if (max_ > 0) {
      uint32_t c = count_.load(std::memory_order_acquire);
      for (;;) {
        if (c >= max_) {
          FutexWait(count_, c);
          c = count_.load(std::memory_order_acquire);
        } else if (count_.compare_exchange_weak(c, c + 1, std::memory_order_acq_rel)) {
          break;
        }
      }
    }
    T* x = nullptr;
    if (free_.TryPop(x)) {
      // The fewest objects left free since the last trim: what the traffic did not need. A
      // racing update may lose a lower value; the next trim then frees a little less.
      size_t left = free_.Size();
      if (left < idle_.load(std::memory_order_relaxed)) idle_.store(left, std::memory_order_relaxed);
      return x;
    }
    idle_.store(0, std::memory_order_relaxed);
    made_.fetch_add(1, std::memory_order_relaxed);
    return Alloc::New();
  }

  // Returns x; the count of free objects now (a snapshot).
  size_t Put(T* x) {
    if (!free_.TryPush(x)) Alloc::Delete(x);
    if (max_ > 0) {
      count_.fetch_sub(1, std::memory_order_acq_rel);
      FutexWake(count_, 1);
    }
    return free_.Size();
  }

  // Deletes the free objects that no Get needed since the previous trim, keeping at least
  // keep; whether more than keep are still free.
  bool Trim(size_t keep) {
    size_t idle = idle_.exchange(SIZE_MAX, std::memory_order_relaxed);
    size_t have = free_.Size();
    size_t drop = have > keep ? std::min(idle, have - keep) : 0;
    T* x = nullptr;
    for (; drop > 0 && free_.TryPop(x); --drop) Alloc::Delete(x);
    return free_.Size() > keep;
  }

  uint32_t Count() const { return count_.load(std::memory_order_relaxed); }
  // Objects constructed so far: what the pool's steady state had to add.
  uint64_t Made() const { return made_.load(std::memory_order_relaxed); }
  // Free objects kept now (a snapshot).
  size_t Free() const { return free_.Size(); }

 private:
  const uint32_t max_;
  std::atomic<uint32_t> count_{0};
  std::atomic<uint64_t> made_{0};
  std::atomic<size_t> idle_{SIZE_MAX};
  Ring<T*> free_;
};

// Free message buffers a pool keeps however long they stay unused: enough for the receive
// tasks' batches and a few packets, so an idle device does not map buffers again for each
// keepalive.
inline constexpr size_t kKeepFreeBuffers = 16;
// How long a free buffer may stay unused before the pool lets it go.
inline constexpr base::Duration kPoolTrimInterval = std::chrono::seconds(1);

// The device's three pools. Shared by the device and its peers' queues, so a peer's queue that
// outlives its device still returns its elements somewhere valid.
class Pools {
 public:
  // clock paces the trimming of free buffers.
  explicit Pools(base::Clock& clock = base::SystemClock());

  // A buffer comes with one hold; PutMessageBuffer lets go of one, and the last returns it.
  MessageBuffer* GetMessageBuffer() {
    MessageBuffer* b = message_buffers_.Get();
    std::atomic_ref(b->holds).store(1, std::memory_order_relaxed);
    return b;
  }
  // One more holder of b, for an element that shares it.
  static void HoldMessageBuffer(MessageBuffer* b) { std::atomic_ref(b->holds).fetch_add(1, std::memory_order_relaxed); }
  // Whether the caller's hold is the only one left.
  static bool SoleHolder(MessageBuffer* b) { return std::atomic_ref(b->holds).load(std::memory_order_acquire) == 1; }
  void PutMessageBuffer(MessageBuffer* b) {
    if (std::atomic_ref(b->holds).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (message_buffers_.Put(b) > kKeepFreeBuffers) NoteSurplus();
  }
  uint64_t MessageBuffersMade() const { return message_buffers_.Made(); }
  size_t FreeMessageBuffers() const { return message_buffers_.Free(); }

  QueueInboundElement* GetInboundElement() { return inbound_elements_.Get(); }
  // Clears the element; its buffer goes back separately through PutMessageBuffer. An endpoint
  // nobody else holds is kept aside for the receive path to fill again.
  void PutInboundElement(QueueInboundElement* e);

  QueueOutboundElement* GetOutboundElement() { return outbound_elements_.Get(); }
  void PutOutboundElement(QueueOutboundElement* e);

  // An endpoint object for a receive function to fill in place; none when there is none spare.
  std::shared_ptr<conn::Endpoint> GetSpareEndpoint();

 private:
  // More buffers are free than the pool keeps for good: a trim is due unless one is armed.
  void NoteSurplus() {
    if (!trim_armed_.load(std::memory_order_relaxed) && !trim_armed_.exchange(true)) trim_.Mod(kPoolTrimInterval);
  }
  void Trim();

  // Room for every buffer a busy peer's queues hold at once: a drained queue's buffers wait for
  // the next burst rather than being unmapped, which stops every processor the process runs on
  // to flush its TLB and makes the next burst fault its pages in again. Trim lets go of them
  // once they stay unused.
  WaitPool<MessageBuffer, PageAllocator<MessageBuffer>> message_buffers_{0, 4 * QueueInboundSize};
  WaitPool<QueueInboundElement> inbound_elements_;
  WaitPool<QueueOutboundElement> outbound_elements_;
  Ring<std::shared_ptr<conn::Endpoint>> spare_endpoints_{1024};
  std::atomic<bool> trim_armed_{false};
  Timer trim_;  // last: its expiry is waited for before the pools go
};

// A peer's inbound or outbound queue. An absent element (nullptr) is the stop marker of the
// peer's sequential task. Whatever is still queued when the queue is flushed or destroyed goes
// back to the pools.
template <typename Elem>
class AutodrainingQueue {
 public:
  explicit AutodrainingQueue(std::shared_ptr<Pools> pools, size_t capacity = QueueInboundSize)
      : pools_(std::move(pools)), q_(capacity) {}
  ~AutodrainingQueue() { Flush(); }
  AutodrainingQueue(const AutodrainingQueue&) = delete;
  AutodrainingQueue& operator=(const AutodrainingQueue&) = delete;

  bool Push(Elem* e) { return q_.Push(e); }
  bool PushQuiet(Elem* e) { return q_.PushQuiet(e); }
  template <typename F>
  bool PushQuiet(Elem* e, F&& before_wait) {
    return q_.PushQuiet(e, std::forward<F>(before_wait));
  }
  void WakeConsumers() { q_.WakeConsumers(); }
  bool TryPush(Elem* e) { return q_.TryPush(e); }
  bool Pop(Elem*& out) { return q_.Pop(out); }
  size_t PopBatch(std::span<Elem*> out) { return q_.PopBatch(out); }
  size_t Size() const { return q_.Size(); }

  // Empties the queue without waiting for new elements. Each element is locked first, so a
  // crypto worker still holding it finishes before it is returned.
  void Flush() {
    Elem* e = nullptr;
    while (q_.TryPop(e)) {
      if (!e) continue;
      e->mutex.Lock();
      e->mutex.Unlock();
      pools_->PutMessageBuffer(e->buffer);
      Put(e);
    }
  }

 private:
  void Put(QueueInboundElement* e) { pools_->PutInboundElement(e); }
  void Put(QueueOutboundElement* e) { pools_->PutOutboundElement(e); }

  std::shared_ptr<Pools> pools_;
  BoundedQueue<Elem*> q_;
};

using AutodrainingInboundQueue = AutodrainingQueue<QueueInboundElement>;
using AutodrainingOutboundQueue = AutodrainingQueue<QueueOutboundElement>;

}  // namespace engine::device
