/*
 * Builds small routing tables from route lists, probes them with lookups and walks the tries
 * underneath to see that their structure holds. The fixture owns four peers, and routes and probes
 * name them by index, so a test reads as plain data. Fixed cases cover longest match, masking,
 * reassignment, listing order and the repair after a removal. The last test plays random changes
 * against a map searched linearly and compares the two after each change. Lookups are compared by
 * pointer, so the answer has to be the very peer that was inserted.
 */
#include "engine/device/allowedips.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/device/peer.h"

namespace engine::device {

// Reaches the private roots through the friend declaration in AllowedIPs, so that the tests can
// judge the tries' structure and not just the lookup answers.
struct AllowedIPsInspector {
  static const TrieEntry* Root(const AllowedIPs& t, int family) { return family == 4 ? t.ipv4_.get() : t.ipv6_.get(); }
  // Every node checked against the table's invariants; returns the node count.
  static int Check(const TrieEntry* node, const TrieEntry* parent) {
    // An empty slot counts as zero nodes, which is also how an empty table comes out as 0.
    if (!node) return 0;
    EXPECT_EQ(node->parent.parent_node, parent);
    // The back pointer has to name the very slot that owns the node. A child that moves up during
    // a removal sits in a new slot, and a stale pointer here would make the next removal edit the
    // wrong place.
    EXPECT_EQ(node->parent.parent_bit->get(), node);
    // A node without a peer exists to join two subtrees. With one child it would be a leftover
    // that path compression should have merged away, and with none a dead end.
    if (!node->peer) {
      EXPECT_TRUE(node->child[0] && node->child[1]) << "branching node with fewer than two children";
    } else {
      // A node that has a peer must know its position in that peer's list, because removal unhooks
      // it through this iterator.
      EXPECT_TRUE(node->per_peer_elem.has_value());
    }
    if (parent) {
      EXPECT_GT(node->cidr, parent->cidr);
      EXPECT_GE(CommonBits(node->Bits(), parent->Bits()), parent->cidr);
    }
    return 1 + Check(node->child[0].get(), node) + Check(node->child[1].get(), node);
  }
};

namespace {

std::vector<uint8_t> IP(const std::string& text) {
  uint8_t buf[16];
  if (text.find(':') != std::string::npos) {
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), buf), 1) << text;
    return {buf, buf + 16};
  }
  EXPECT_EQ(inet_pton(AF_INET, text.c_str(), buf), 1) << text;
  return {buf, buf + 4};
}

std::string Text(std::span<const uint8_t> ip) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(ip.size() == 4 ? AF_INET : AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

// Fills the public key with n, so different numbers give peers with different keys.
std::shared_ptr<Peer> NewTestPeer(uint8_t n) {
  NoisePublicKey pk;
  pk.bytes.fill(n);
  return std::make_shared<Peer>(nullptr, pk);
}

struct Route {
  std::string prefix;
  uint8_t cidr;
  int peer;  // index into the test's peers
};

struct Probe {
  std::string ip;
  int peer;  // -1: none
};

class AllowedIPsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uint8_t i = 0; i < 4; ++i) peers_.push_back(NewTestPeer(i + 1));
  }
  // A failed ASSERT in here leaves this helper but not the calling test, which goes on with the
  // route absent.
  void Insert(AllowedIPs& t, const Route& r) {
    ASSERT_TRUE(t.Insert(IP(r.prefix), r.cidr, peers_[r.peer]).has_value());
  }
  // The callback keeps returning true, so the whole list comes back, in the order of assignment.
  std::vector<std::string> Entries(const AllowedIPs& t, int peer) {
    std::vector<std::string> out;
    t.EntriesForPeer(*peers_[peer], [&](std::span<const uint8_t> ip, uint8_t cidr) {
      out.push_back(Text(ip) + "/" + std::to_string(cidr));
      return true;
    });
    return out;
  }
  void ExpectLookups(const AllowedIPs& t, const std::vector<Probe>& probes, const std::string& name) {
    for (const auto& p : probes) {
      auto got = t.Lookup(IP(p.ip));
      EXPECT_EQ(got, p.peer < 0 ? nullptr : peers_[p.peer]) << name << ": " << p.ip;
    }
  }
  // Checks both tries, since a table may hold routes of either family; the node counts are of no
  // interest here.
  void ExpectShape(const AllowedIPs& t) {
    AllowedIPsInspector::Check(AllowedIPsInspector::Root(t, 4), nullptr);
    AllowedIPsInspector::Check(AllowedIPsInspector::Root(t, 6), nullptr);
  }

  // The same peers serve one table after another within a test. Their lists hold plain pointers to
  // trie nodes, so a table has to unhook its nodes when it is destroyed, or the next one would
  // meet dangling entries.
  std::vector<std::shared_ptr<Peer>> peers_;
};

TEST_F(AllowedIPsTest, LongestPrefixWins) {
  struct Case {
    std::string name;
    std::vector<Route> routes;
    std::vector<Probe> probes;
  };
  const std::vector<Case> cases = {
      {"empty table", {}, {{"10.0.0.1", -1}, {"::1", -1}, {"0.0.0.0", -1}}},
      {"nested prefixes",
       {{"10.0.0.0", 8, 0}, {"10.1.0.0", 16, 1}},
       {{"10.1.2.3", 1}, {"10.2.0.1", 0}, {"11.0.0.1", -1}, {"10.255.255.255", 0}, {"10.1.255.255", 1}}},
      {"nested prefixes inserted longest first",
       {{"10.1.0.0", 16, 1}, {"10.0.0.0", 8, 0}},
       {{"10.1.2.3", 1}, {"10.2.0.1", 0}, {"11.0.0.1", -1}}},
      {"default routes per family",
       {{"0.0.0.0", 0, 0}, {"::", 0, 1}, {"192.168.0.0", 16, 2}},
       {{"1.2.3.4", 0}, {"255.255.255.255", 0}, {"192.168.7.7", 2}, {"2001:db8::1", 1}, {"::ffff:192.168.7.7", 1}}},
      {"only IPv6 default", {{"::", 0, 1}}, {{"1.2.3.4", -1}, {"::", 1}, {"ffff::", 1}}},
      {"host routes",
       {{"192.0.2.1", 32, 0}, {"2001:db8::1", 128, 1}},
       {{"192.0.2.1", 0},
        {"192.0.2.0", -1},
        {"192.0.2.2", -1},
        {"2001:db8::1", 1},
        {"2001:db8::", -1},
        {"2001:db8::2", -1}}},
      {"siblings under a branching node",
       {{"10.0.0.0", 16, 0}, {"10.1.0.0", 16, 1}},
       {{"10.0.5.5", 0}, {"10.1.5.5", 1}, {"10.2.0.0", -1}, {"10.3.0.0", -1}}},
      {"shorter prefix above a branching node",
       {{"10.0.0.0", 16, 0}, {"10.1.0.0", 16, 1}, {"10.0.0.0", 14, 2}},
       {{"10.0.5.5", 0}, {"10.1.5.5", 1}, {"10.2.0.0", 2}, {"10.4.0.0", -1}}},
      {"unaligned prefix lengths",
       {{"172.16.0.0", 12, 0}, {"172.20.0.0", 14, 1}, {"172.23.128.0", 17, 2}},
       {{"172.16.0.1", 0},
        {"172.19.255.255", 0},
        {"172.20.0.1", 1},
        {"172.23.127.255", 1},
        {"172.23.128.0", 2},
        {"172.24.0.0", 0},
        {"172.32.0.0", -1}}},
      {"IPv6 beyond the first 64 bits",
       {{"2001:db8::", 32, 0}, {"2001:db8::ff00:0", 120, 1}, {"2001:db8::ff00:0", 104, 2}},
       {{"2001:db8::ff00:1", 1}, {"2001:db8::ff01:1", 2}, {"2001:db8::1", 0}, {"2001:db9::", -1}}},
  };
  for (const auto& c : cases) {
    AllowedIPs t;
    for (const auto& r : c.routes) Insert(t, r);
    ExpectLookups(t, c.probes, c.name);
    // The structure is checked even when the lookups agree, because a broken back pointer shows no
    // effect until a later removal.
    ExpectShape(t);
  }
}

TEST_F(AllowedIPsTest, InsertMasksAndReassigns) {
  AllowedIPs t;
  Insert(t, {"10.0.0.5", 24, 0});
  EXPECT_EQ(Entries(t, 0), std::vector<std::string>{"10.0.0.0/24"});

  // The same prefix twice for the same peer: one entry, listed once.
  Insert(t, {"10.0.0.77", 24, 0});
  EXPECT_EQ(Entries(t, 0), std::vector<std::string>{"10.0.0.0/24"});

  // The prefix moves to another peer.
  Insert(t, {"10.0.0.0", 24, 1});
  // Taking over a prefix has to unhook it from the old owner's list as well as add it to the new
  // one's.
  EXPECT_TRUE(Entries(t, 0).empty());
  EXPECT_EQ(Entries(t, 1), std::vector<std::string>{"10.0.0.0/24"});
  ExpectLookups(t, {{"10.0.0.9", 1}}, "moved");

  // One list per peer covers both families, so the IPv6 prefix follows the IPv4 one.
  Insert(t, {"2001:db8::ffff", 64, 1});
  EXPECT_EQ(Entries(t, 1), (std::vector<std::string>{"10.0.0.0/24", "2001:db8::/64"}));
  ExpectShape(t);

  EXPECT_FALSE(t.Insert(std::vector<uint8_t>{1, 2, 3}, 8, peers_[0]).has_value());
  EXPECT_EQ(t.Insert(std::vector<uint8_t>{1, 2, 3}, 8, peers_[0]).error().Text(), "inserting unknown address type");
  EXPECT_EQ(t.Lookup(std::vector<uint8_t>{10, 0, 0}), nullptr);
}

TEST_F(AllowedIPsTest, EntriesInAssignmentOrderWithEarlyStop) {
  AllowedIPs t;
  const std::vector<Route> routes = {
      {"192.168.1.0", 24, 0}, {"10.0.0.0", 8, 0}, {"fd00::", 8, 0}, {"10.1.0.0", 16, 1}, {"172.16.0.0", 12, 0}};
  for (const auto& r : routes) Insert(t, r);
  EXPECT_EQ(Entries(t, 0), (std::vector<std::string>{"192.168.1.0/24", "10.0.0.0/8", "fd00::/8", "172.16.0.0/12"}));
  std::vector<std::string> seen;
  t.EntriesForPeer(*peers_[0], [&](std::span<const uint8_t> ip, uint8_t cidr) {
    seen.push_back(Text(ip) + "/" + std::to_string(cidr));
    // The first call makes the size 1 and continues; the second makes it 2 and stops. The entry on
    // which the callback returns false has therefore been seen.
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"192.168.1.0/24", "10.0.0.0/8"}));
}

// The node counts tell a repaired trie from one that merely answers correctly. In the case with
// five routes, 8 nodes shrink to 3: each /15 joining node gives way to its remaining /16, the
// default route's node gives way to its one child, and the /14 stays because it still joins two.
TEST_F(AllowedIPsTest, RemoveByPeerRepairsTheTrie) {
  struct Case {
    std::string name;
    std::vector<Route> routes;
    int removed;
    std::vector<Probe> probes;
    int nodes_left;  // IPv4 nodes after the removal
  };
  const std::vector<Case> cases = {
      {"branching node goes with its leaf",
       {{"10.0.0.0", 16, 0}, {"10.1.0.0", 16, 1}},
       0,
       {{"10.0.0.1", -1}, {"10.1.2.3", 1}},
       1},
      {"child moves up to the root",
       {{"10.0.0.0", 8, 0}, {"10.1.0.0", 16, 1}},
       0,
       {{"10.1.2.3", 1}, {"10.2.0.1", -1}},
       1},
      {"node with two children stays as a branching node",
       {{"10.0.0.0", 8, 0}, {"10.0.0.0", 16, 1}, {"10.128.0.0", 16, 2}},
       0,
       {{"10.0.1.1", 1}, {"10.128.1.1", 2}, {"10.64.0.0", -1}},
       3},
      {"leaf under a peer's node", {{"10.0.0.0", 8, 0}, {"10.1.0.0", 16, 1}}, 1, {{"10.1.2.3", 0}, {"10.2.0.1", 0}}, 1},
      {"every prefix of the peer",
       {{"10.0.0.0", 16, 0}, {"10.1.0.0", 16, 1}, {"10.2.0.0", 16, 0}, {"10.3.0.0", 16, 1}, {"0.0.0.0", 0, 0}},
       0,
       {{"10.0.0.1", -1}, {"10.1.0.1", 1}, {"10.2.0.1", -1}, {"10.3.0.1", 1}, {"8.8.8.8", -1}},
       3},
      {"the only root", {{"10.0.0.0", 8, 0}}, 0, {{"10.0.0.1", -1}}, 0},
  };
  for (const auto& c : cases) {
    AllowedIPs t;
    for (const auto& r : c.routes) Insert(t, r);
    t.RemoveByPeer(*peers_[c.removed]);
    ExpectLookups(t, c.probes, c.name);
    EXPECT_TRUE(Entries(t, c.removed).empty()) << c.name;
    // The cases hold IPv4 routes alone, so this one walk both checks the structure and gives the
    // count.
    EXPECT_EQ(AllowedIPsInspector::Check(AllowedIPsInspector::Root(t, 4), nullptr), c.nodes_left) << c.name;
  }
}

// Random prefixes from a few peers, checked against a plain longest-match search after every
// change, with peers removed along the way.
TEST_F(AllowedIPsTest, AgreesWithALinearSearch) {
  for (int family : {4, 6}) {
    // The fixed seed makes a failing run repeatable.
    std::mt19937 rng(family);
    AllowedIPs t;
    std::map<std::pair<std::vector<uint8_t>, int>, int> reference;  // masked prefix -> peer
    const size_t len = family == 4 ? 4 : 16;
    auto mask = [&](std::vector<uint8_t> ip, int cidr) {
      for (size_t i = 0; i < len; ++i) {
        // The number of bits to keep in byte i. For cidr 12 that is 8, then 4, then 0, giving the
        // masks FF, F0 and 00.
        int keep = std::clamp(cidr - static_cast<int>(8 * i), 0, 8);
        ip[i] &= static_cast<uint8_t>(0xFF << (8 - keep));
      }
      return ip;
    };
    // Addresses drawn near each other so that prefixes overlap often.
    auto random_ip = [&] {
      std::vector<uint8_t> ip(len, 0);
      ip[0] = 10;
      for (size_t i = 1; i < len; ++i) ip[i] = static_cast<uint8_t>(rng() % 4);
      return ip;
    };
    auto expected = [&](const std::vector<uint8_t>& ip) -> std::shared_ptr<Peer> {
      // Starting below zero lets a /0 entry win when nothing longer matches. Ties cannot occur:
      // two matching prefixes of equal length would be the same key.
      int best = -1;
      int best_peer = -1;
      for (const auto& [key, peer] : reference) {
        if (mask(ip, key.second) == key.first && key.second > best) {
          best = key.second;
          best_peer = peer;
        }
      }
      return best_peer < 0 ? nullptr : peers_[best_peer];
    };
    for (int round = 0; round < 300; ++round) {
      // Rounds 59, 119, 179, 239 and 299 remove a peer. The last round is one of them, so the
      // closing structure check looks at a trie that was just repaired.
      if (round % 60 == 59) {
        int victim = static_cast<int>(rng() % peers_.size());
        t.RemoveByPeer(*peers_[victim]);
        std::erase_if(reference, [&](const auto& kv) { return kv.second == victim; });
      } else {
        int cidr = static_cast<int>(rng() % (len * 8 + 1));
        int peer = static_cast<int>(rng() % peers_.size());
        auto ip = random_ip();
        // The address goes in with its host bits still set, so the table's own masking is tested
        // against the reference's.
        ASSERT_TRUE(t.Insert(ip, static_cast<uint8_t>(cidr), peers_[peer]).has_value());
        reference[{mask(ip, cidr), cidr}] = peer;
      }
      for (int probe = 0; probe < 8; ++probe) {
        auto ip = random_ip();
        ASSERT_EQ(t.Lookup(ip), expected(ip)) << "family " << family << " round " << round << " " << Text(ip);
      }
      // Each prefix has a single owner, so the lists together must be as long as the reference. A
      // stale or doubled entry shows up here even if lookups are right.
      size_t listed = 0;
      for (const auto& p : peers_) {
        t.EntriesForPeer(*p, [&](std::span<const uint8_t>, uint8_t) { return ++listed > 0; });
      }
      ASSERT_EQ(listed, reference.size());
    }
    ExpectShape(t);
  }
}

}  // namespace
}  // namespace engine::device
