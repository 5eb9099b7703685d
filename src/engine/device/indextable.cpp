/*
 * Keeps the map from random 32-bit indices to handshakes and keypairs. An index is registered for
 * a handshake, may pass to a keypair, and stays until it is deleted or the table is reset. Readers
 * share the lock; writers hold it alone.
 */
#include "engine/device/indextable.h"

#include <mutex>

#include "base/bytes.h"

namespace engine::device {

void IndexTable::Init() {
  std::unique_lock lk(mutex_);
  generation_.fetch_add(1, std::memory_order_release);
  table_.clear();
}

base::Result<uint32_t> IndexTable::NewIndexForHandshake(const std::shared_ptr<Peer>& peer, Handshake* handshake) {
  for (;;) {
    uint8_t b[4];
    if (auto r = random_(b); !r) return base::Fail(r.error());
    uint32_t index = base::LoadLE32(b);
    {
      std::shared_lock lk(mutex_);
      if (table_.contains(index)) continue;
    }
    std::unique_lock lk(mutex_);
    // Looked up again because another thread may have taken the index between the release of the
    // shared lock and this one.
    if (table_.contains(index)) continue;
    table_.emplace(index, IndexTableEntry{peer, handshake, nullptr});
    return index;
  }
}

void IndexTable::SwapIndexForKeypair(uint32_t index, const std::shared_ptr<Keypair>& keypair) {
  std::unique_lock lk(mutex_);
  auto it = table_.find(index);
  if (it == table_.end()) return;
  generation_.fetch_add(1, std::memory_order_release);
  // The peer is carried over from the old entry; the handshake pointer is dropped.
  it->second = IndexTableEntry{it->second.peer, nullptr, keypair};
}

void IndexTable::Delete(uint32_t index) {
  std::unique_lock lk(mutex_);
  generation_.fetch_add(1, std::memory_order_release);
  table_.erase(index);
}

IndexTableEntry IndexTable::Lookup(uint32_t index) const {
  std::shared_lock lk(mutex_);
  auto it = table_.find(index);
  return it == table_.end() ? IndexTableEntry{} : it->second;
}

size_t IndexTable::Size() const {
  std::shared_lock lk(mutex_);
  return table_.size();
}

}  // namespace engine::device
