// The cryptokey routing table: address prefixes to peers, answered by longest match. Two
// path-compressed binary tries, one per address family; every peer also lists its own
// entries so that listing and removing its prefixes never walks a trie.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>

#include "base/error.h"

namespace engine::device {

class Peer;
struct TrieEntry;

// A peer's entries in the order they were assigned to it; guarded by the table's lock.
using TrieEntryList = std::list<TrieEntry*>;

// The slot that holds a node: a child slot of its parent node, or a root of the table.
struct ParentIndirection {
  std::unique_ptr<TrieEntry>* parent_bit = nullptr;
  TrieEntry* parent_node = nullptr;  // the node owning the slot; none for a root slot
  uint8_t parent_bit_type = 2;       // 0 or 1: which child slot; 2: a root slot
};

struct TrieEntry {
  std::shared_ptr<Peer> peer;  // none for a branching node that only joins two subtrees
  std::unique_ptr<TrieEntry> child[2];
  ParentIndirection parent;
  uint8_t cidr = 0;
  uint8_t bit_at_byte = 0;
  uint8_t bit_at_shift = 0;
  uint8_t bits_len = 0;  // 4 or 16
  std::array<uint8_t, 16> bits{};
  std::optional<TrieEntryList::iterator> per_peer_elem;

  std::span<const uint8_t> Bits() const { return {bits.data(), bits_len}; }
  // The address's bit right after this node's prefix.
  int Choose(std::span<const uint8_t> ip) const { return (ip[bit_at_byte] >> bit_at_shift) & 1; }
};

// The number of leading bits in which a and b (both 4 or both 16 bytes) agree.
uint8_t CommonBits(std::span<const uint8_t> a, std::span<const uint8_t> b);

class AllowedIPs {
 public:
  AllowedIPs() = default;
  ~AllowedIPs();
  AllowedIPs(const AllowedIPs&) = delete;
  AllowedIPs& operator=(const AllowedIPs&) = delete;

  // Routes ip/cidr (ip masked to cidr) to peer, taking the prefix from any other peer.
  // cidr must not exceed the address width; an address of other than 4 or 16 bytes gives
  // "inserting unknown address type".
  base::Result<void> Insert(std::span<const uint8_t> ip, uint8_t cidr, const std::shared_ptr<Peer>& peer);
  // The peer of the longest matching prefix; none when nothing matches or ip is neither 4 nor
  // 16 bytes.
  std::shared_ptr<Peer> Lookup(std::span<const uint8_t> ip) const;
  // Changes with every change of the table: a lookup remembered with the generation it was
  // made under stays right while the generation stays.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  // Removes every prefix of peer.
  void RemoveByPeer(Peer& peer);
  // Calls cb with each of peer's prefixes in assignment order until it returns false. The
  // table is locked shared meanwhile: cb must not change it.
  void EntriesForPeer(const Peer& peer, const std::function<bool(std::span<const uint8_t> ip, uint8_t cidr)>& cb) const;

 private:
  void InsertInto(std::unique_ptr<TrieEntry>* root, std::span<const uint8_t> ip, uint8_t cidr,
                  const std::shared_ptr<Peer>& peer);
  // A peer's list of its entries, kept by the peer and changed only here under the lock.
  static void AddToPeerEntries(TrieEntry* node);
  static void RemoveFromPeerEntries(TrieEntry* node);
  // Unhooks every node under node from its peer's list.
  static void ForgetPeerLists(TrieEntry* node);

  friend struct AllowedIPsInspector;  // tests look at the shape of the tries

  mutable std::shared_mutex mutex_;
  std::atomic<uint64_t> generation_{0};  // raised under the write lock
  std::unique_ptr<TrieEntry> ipv4_;
  std::unique_ptr<TrieEntry> ipv6_;
};

}  // namespace engine::device
