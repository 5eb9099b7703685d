// The device-wide map from a 32-bit receiver index to the handshake or keypair it names.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "base/error.h"
#include "engine/device/crypto.h"

namespace engine::device {

class Peer;
struct Handshake;
struct Keypair;

// A handshake in progress holds peer and handshake; a derived session holds peer and keypair.
struct IndexTableEntry {
  std::shared_ptr<Peer> peer;
  Handshake* handshake = nullptr;
  std::shared_ptr<Keypair> keypair;
};

class IndexTable {
 public:
  explicit IndexTable(RandomSource random = RandomBytes) : random_(std::move(random)) {}

  // Starts an empty map.
  void Init();
  // Draws an unused random index (0 included) and registers the handshake under it.
  base::Result<uint32_t> NewIndexForHandshake(const std::shared_ptr<Peer>& peer, Handshake* handshake);
  // Hands a present index over from its handshake to keypair; an absent one stays absent.
  void SwapIndexForKeypair(uint32_t index, const std::shared_ptr<Keypair>& keypair);
  void Delete(uint32_t index);
  // The entry under index; all fields empty when absent.
  IndexTableEntry Lookup(uint32_t index) const;
  // Changes with every change of the table: a lookup remembered with the generation it was
  // made under stays right while the generation stays.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  size_t Size() const;

 private:
  RandomSource random_;
  mutable std::shared_mutex mutex_;
  std::atomic<uint64_t> generation_{0};  // raised under the write lock
  std::unordered_map<uint32_t, IndexTableEntry> table_;
};

}  // namespace engine::device
