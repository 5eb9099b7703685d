// Transport sessions: one keypair per completed handshake and a peer's three slots.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>

#include "base/time.h"
#include "engine/device/crypto.h"
#include "engine/replay/replay.h"

namespace engine::device {

// One direction's ChaCha20-Poly1305 key. The cipher context comes from the calling thread, so
// a key may be used by any number of threads at once.
class AEADKey {
 public:
  AEADKey() = default;
  explicit AEADKey(const Bytes32& key) : key_(key) {}
  ~AEADKey() { Wipe(key_); }
  AEADKey(const AEADKey&) = delete;
  AEADKey& operator=(const AEADKey&) = delete;
  AEADKey& operator=(const Bytes32& key) {
    key_ = key;
    id_ = NewAeadKeyId();  // a thread's context set up for the old key must not be taken for this one
    return *this;
  }

  // out: in.size() + 16 bytes; may start where in starts.
  void Seal(std::span<uint8_t> out, uint64_t counter, ConstBytes in, ConstBytes ad = {}) const {
    AeadSeal(out, key_, counter, in, ad, id_);
  }
  // out: in.size() - 16 bytes; false when in does not authenticate.
  bool Open(std::span<uint8_t> out, uint64_t counter, ConstBytes in, ConstBytes ad = {}) const {
    return AeadOpen(out, key_, counter, in, ad, id_);
  }

 private:
  Bytes32 key_{};
  // Lets a thread's cipher context that last used this key skip setting it up again.
  uint64_t id_ = NewAeadKeyId();
};

struct Keypair {
  std::atomic<uint64_t> send_nonce{0};
  AEADKey send;
  AEADKey receive;
  replay::Filter replay_filter;
  bool is_initiator = false;
  base::Time created;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;
};

// A peer's current, previous and next keypair. Every change happens under the write lock;
// next is also published atomically so the receive path can compare a packet's keypair with
// it without locking.
class Keypairs {
 public:
  mutable std::shared_mutex mutex;
  std::shared_ptr<Keypair> current;
  std::shared_ptr<Keypair> previous;

  // The current keypair, under the read lock.
  std::shared_ptr<Keypair> Current() const {
    std::shared_lock lk(mutex);
    return current;
  }
  // Identity of next, for comparison only; no lock.
  const Keypair* LoadNext() const { return next_id_.load(std::memory_order_acquire); }
  // Under the lock.
  const std::shared_ptr<Keypair>& Next() const { return next_; }
  void StoreNext(std::shared_ptr<Keypair> kp) {
    next_id_.store(kp.get(), std::memory_order_release);
    next_ = std::move(kp);
  }

 private:
  std::shared_ptr<Keypair> next_;
  std::atomic<const Keypair*> next_id_{nullptr};
};

}  // namespace engine::device
