/*
 * Maps IP prefixes to peers with one binary trie for IPv4 and one for IPv6, where the longest
 * matching prefix wins. Inserting walks to the deepest covering node, then replaces its peer,
 * hangs a new node below it, or splits the path with a peerless branching node. Parents own their
 * children, and a node records the slot it hangs in, so it can be swapped out without a walk from
 * the root. Peers list their nodes by raw pointer, so insertion and removal change list and trie
 * together under the exclusive lock.
 */
#include "engine/device/allowedips.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>

#include "base/bytes.h"
#include "engine/device/peer.h"

namespace engine::device {

namespace {

void MaskSelf(TrieEntry& node) {
  size_t width = node.bits_len * 8u;
  if (node.cidr >= width) return;
  size_t full = node.cidr / 8;
  if (node.cidr % 8 != 0) {
    node.bits[full] &= static_cast<uint8_t>(0xFF << (8 - node.cidr % 8));
    ++full;
  }
  std::fill(node.bits.begin() + full, node.bits.begin() + node.bits_len, 0);
}

std::unique_ptr<TrieEntry> NewNode(std::span<const uint8_t> ip, uint8_t cidr) {
  auto node = std::make_unique<TrieEntry>();
  node->cidr = cidr;
  // Locates the first bit after the prefix, on which the children differ: length 20 gives byte 2,
  // shift 3. A full-length prefix gives a byte one past the address, so such a node must not
  // choose a child.
  node->bit_at_byte = cidr / 8;
  node->bit_at_shift = static_cast<uint8_t>(7 - cidr % 8);
  node->bits_len = static_cast<uint8_t>(ip.size());
  std::copy(ip.begin(), ip.end(), node->bits.begin());
  MaskSelf(*node);
  return node;
}

// Puts node into owner's child slot b (owner none: the root slot) and records where it hangs.
void Hang(std::unique_ptr<TrieEntry>* slot, TrieEntry* owner, uint8_t type, std::unique_ptr<TrieEntry> node) {
  // Set before the move, which leaves node empty.
  node->parent = ParentIndirection{slot, owner, type};
  *slot = std::move(node);
}

void HangChild(TrieEntry* owner, int b, std::unique_ptr<TrieEntry> node) {
  Hang(&owner->child[b], owner, static_cast<uint8_t>(b), std::move(node));
}

struct Placement {
  TrieEntry* node;
  bool exact;
};

Placement NodePlacement(TrieEntry* root, std::span<const uint8_t> ip, uint8_t cidr) {
  TrieEntry* deepest = nullptr;
  for (TrieEntry* node = root; node && node->cidr <= cidr && CommonBits(node->Bits(), ip) >= node->cidr;) {
    deepest = node;
    if (node->cidr == cidr) return {node, true};
    node = node->child[node->Choose(ip)].get();
  }
  return {deepest, false};
}

}  // namespace

// Both addresses must have the same length, 4 or 16 bytes. Equal ones give 32 or 128, since
// countl_zero of zero is the word width.
uint8_t CommonBits(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() == 4) {
    uint32_t x = base::LoadBE32(a.data()) ^ base::LoadBE32(b.data());
    return static_cast<uint8_t>(std::countl_zero(x));
  }
  uint64_t x = base::LoadBE64(a.data()) ^ base::LoadBE64(b.data());
  if (x != 0) return static_cast<uint8_t>(std::countl_zero(x));
  x = base::LoadBE64(a.data() + 8) ^ base::LoadBE64(b.data() + 8);
  return static_cast<uint8_t>(64 + std::countl_zero(x));
}

// The peer must be set already. The kept iterator lets a later removal erase the entry without a
// search.
void AllowedIPs::AddToPeerEntries(TrieEntry* node) {
  auto& list = node->peer->trie_entries_;
  node->per_peer_elem = list.insert(list.end(), node);
}

void AllowedIPs::RemoveFromPeerEntries(TrieEntry* node) {
  if (node->per_peer_elem && node->peer) node->peer->trie_entries_.erase(*node->per_peer_elem);
  node->per_peer_elem.reset();
}

void AllowedIPs::ForgetPeerLists(TrieEntry* node) {
  for (; node; node = node->child[1].get()) {
    RemoveFromPeerEntries(node);
    ForgetPeerLists(node->child[0].get());
  }
}

AllowedIPs::~AllowedIPs() {
  // Peers may outlive the table: their lists must not point into freed nodes.
  ForgetPeerLists(ipv4_.get());
  ForgetPeerLists(ipv6_.get());
}

base::Result<void> AllowedIPs::Insert(std::span<const uint8_t> ip, uint8_t cidr, const std::shared_ptr<Peer>& peer) {
  std::unique_lock lk(mutex_);
  generation_.fetch_add(1, std::memory_order_release);
  if (ip.size() == 4) {
    // An IPv4 length of 40 is stored as 32, which keeps the branch byte at most one past the
    // address.
    InsertInto(&ipv4_, ip, std::min<uint8_t>(cidr, 32), peer);
  } else if (ip.size() == 16) {
    InsertInto(&ipv6_, ip, std::min<uint8_t>(cidr, 128), peer);
  } else {
    return base::Fail(base::NewError("inserting unknown address type"));
  }
  return {};
}

void AllowedIPs::InsertInto(std::unique_ptr<TrieEntry>* root, std::span<const uint8_t> ip, uint8_t cidr,
                            const std::shared_ptr<Peer>& peer) {
  if (!*root) {
    auto node = NewNode(ip, cidr);
    node->peer = peer;
    AddToPeerEntries(node.get());
    Hang(root, nullptr, 2, std::move(node));
    return;
  }
  auto [node, exact] = NodePlacement(root->get(), ip, cidr);
  if (exact) {
    // The old entry has to go while node->peer still names its owner. A branching node has no
    // entry and simply gains a peer.
    RemoveFromPeerEntries(node);
    node->peer = peer;
    AddToPeerEntries(node);
    return;
  }

  auto fresh = NewNode(ip, cidr);
  fresh->peer = peer;
  AddToPeerEntries(fresh.get());

  TrieEntry* down;
  if (!node) {
    down = root->get();
  } else {
    int bit = node->Choose(ip);
    down = node->child[bit].get();
    if (!down) {
      HangChild(node, bit, std::move(fresh));
      return;
    }
  }

  // The new node or a branching node takes down's place; down moves below it.
  uint8_t common = std::min(CommonBits(down->Bits(), ip), cidr);
  // Copied, because hanging down elsewhere overwrites its parent record.
  ParentIndirection place = down->parent;
  std::unique_ptr<TrieEntry> owned_down = std::move(*place.parent_bit);
  if (common == cidr) {
    int b = fresh->Choose(owned_down->Bits());
    HangChild(fresh.get(), b, std::move(owned_down));
    Hang(place.parent_bit, place.parent_node, place.parent_bit_type, std::move(fresh));
    return;
  }
  auto branch = NewNode(fresh->Bits(), common);
  int bd = branch->Choose(owned_down->Bits());
  int bf = branch->Choose(fresh->Bits());
  HangChild(branch.get(), bd, std::move(owned_down));
  HangChild(branch.get(), bf, std::move(fresh));
  Hang(place.parent_bit, place.parent_node, place.parent_bit_type, std::move(branch));
}

std::shared_ptr<Peer> AllowedIPs::Lookup(std::span<const uint8_t> ip) const {
  std::shared_lock lk(mutex_);
  const TrieEntry* node;
  if (ip.size() == 4) {
    node = ipv4_.get();
  } else if (ip.size() == 16) {
    node = ipv6_.get();
  } else {
    return nullptr;
  }
  const std::shared_ptr<Peer>* found = nullptr;
  while (node && CommonBits(node->Bits(), ip) >= node->cidr) {
    // Branching nodes have no peer, so the last shorter match stands.
    if (node->peer) found = &node->peer;
    // A full-length node has no next bit to choose by.
    if (node->bit_at_byte == ip.size()) break;
    node = node->child[node->Choose(ip)].get();
  }
  return found ? *found : nullptr;
}

// The caller must keep its own reference to peer, since the loop drops those held by the trie.
void AllowedIPs::RemoveByPeer(Peer& peer) {
  std::unique_lock lk(mutex_);
  generation_.fetch_add(1, std::memory_order_release);
  auto& list = peer.trie_entries_;
  for (auto it = list.begin(); it != list.end();) {
    TrieEntry* node = *it;
    it = list.erase(it);
    node->per_peer_elem.reset();
    node->peer.reset();
    if (node->child[0] && node->child[1]) continue;  // stays as a branching node

    ParentIndirection place = node->parent;
    std::unique_ptr<TrieEntry> only = std::move(node->child[node->child[0] ? 0 : 1]);
    bool had_child = only != nullptr;
    std::unique_ptr<TrieEntry> self = std::move(*place.parent_bit);
    if (had_child) {
      Hang(place.parent_bit, place.parent_node, place.parent_bit_type, std::move(only));
    }
    // The root slot has no parent to tidy, and its type 2 cannot index a sibling.
    if (had_child || place.parent_bit_type == 2) continue;

    TrieEntry* parent = place.parent_node;
    if (parent->peer) continue;
    // A branching node left with one child is cut out too.
    ParentIndirection upper = parent->parent;
    std::unique_ptr<TrieEntry> sibling = std::move(parent->child[1 - place.parent_bit_type]);
    std::unique_ptr<TrieEntry> owned_parent = std::move(*upper.parent_bit);
    if (sibling) Hang(upper.parent_bit, upper.parent_node, upper.parent_bit_type, std::move(sibling));
  }
}

void AllowedIPs::EntriesForPeer(const Peer& peer,
                                const std::function<bool(std::span<const uint8_t> ip, uint8_t cidr)>& cb) const {
  std::shared_lock lk(mutex_);
  // The callback runs under the shared lock, so it must not insert or remove entries; returning
  // false ends the walk.
  for (const TrieEntry* node : peer.trie_entries_) {
    if (!cb(node->Bits(), node->cidr)) return;
  }
}

}  // namespace engine::device
