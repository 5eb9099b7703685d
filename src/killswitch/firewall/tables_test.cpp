#include "killswitch/firewall/tables.h"

#include <netinet/in.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netlink.h>
#include <linux/netfilter/nfnetlink.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "killswitch/firewall/batch.h"
#include "killswitch/firewall/firewall.h"

namespace killswitch::firewall {
namespace {

size_t RulesIn(const Table& t, std::string_view chain) {
  return static_cast<size_t>(
      std::count_if(t.rules.begin(), t.rules.end(), [&](const Rule& r) { return r.chain == chain; }));
}

const Expr& Last(const Rule& r) { return r.exprs.back(); }

// The daemon's resolvers and look-up mark as the firewall passes them.
const OwnLookups kOwn{{{1, 1, 1, 1}, {1, 0, 0, 1}}, 53053};

Expr M(uint32_t key) { return Expr{.kind = Expr::Kind::kMeta, .key = key}; }
Expr Eq(std::vector<uint8_t> data, uint32_t op = NFT_CMP_EQ) {
  return Expr{.kind = Expr::Kind::kCmp, .op = op, .data = std::move(data)};
}
Expr Net(uint32_t offset, uint32_t len) {
  return Expr{.kind = Expr::Kind::kPayload, .base = NFT_PAYLOAD_NETWORK_HEADER, .offset = offset, .len = len};
}
Expr Th(uint32_t offset) {
  return Expr{.kind = Expr::Kind::kPayload, .base = NFT_PAYLOAD_TRANSPORT_HEADER, .offset = offset, .len = 2};
}
Expr In(std::string_view set) { return Expr{.kind = Expr::Kind::kLookup, .set = std::string(set)}; }
Expr V(uint32_t verdict) { return Expr{.kind = Expr::Kind::kVerdict, .verdict = verdict}; }
std::vector<uint8_t> HostOrder(uint32_t v, size_t n) {
  std::vector<uint8_t> out(n);
  std::memcpy(out.data(), &v, n);  // little-endian hosts keep the low bytes first
  return out;
}

std::vector<const Rule*> RulesOf(const Table& t, std::string_view chain) {
  std::vector<const Rule*> out;
  for (const auto& r : t.rules) {
    if (r.chain == chain) out.push_back(&r);
  }
  return out;
}

bool IsRangeRule(const Rule& r) {
  return std::any_of(r.exprs.begin(), r.exprs.end(), [](const Expr& e) { return e.op == NFT_CMP_GTE; });
}

// fib saddr type local: the source is one of the host's own addresses (RTN_LOCAL, 2).
const std::vector<Expr> kOwnSource = {
    Expr{.kind = Expr::Kind::kFib, .key = NFT_FIB_RESULT_ADDRTYPE, .flags = NFTA_FIB_F_SADDR}, Eq(HostOrder(2, 4))};

// Whether the rule looks the packet's source address up in the set.
bool AcceptsBySource(const Rule& r, std::string_view set) {
  for (size_t i = 0; i + 1 < r.exprs.size(); ++i) {
    if (r.exprs[i] == Net(12, 4) && r.exprs[i + 1] == In(set)) return true;
  }
  return false;
}

// Whether the rule looks a transport port up in the set: a DHCP rule.
bool IsPortRule(const Rule& r, std::string_view set) {
  return std::any_of(r.exprs.begin(), r.exprs.end(), [&](const Expr& e) { return e == In(set); }) &&
         std::any_of(r.exprs.begin(), r.exprs.end(), [](const Expr& e) {
           return e.kind == Expr::Kind::kPayload && e.base == NFT_PAYLOAD_TRANSPORT_HEADER;
         });
}

TEST(PlainTable, RuleCountsFollowInterfacesTunnelAddressesAndDropPort) {
  struct Case {
    std::vector<std::string> ifaces;
    std::vector<IPv4Bytes> tunnel;
    uint16_t drop_port;
    OwnLookups own;
    size_t input, output, forward;
  };
  const std::vector<IPv4Bytes> one = {{10, 6, 12, 2}};
  const std::vector<IPv4Bytes> two = {{10, 6, 12, 2}, {10, 8, 0, 6}};
  const Case cases[] = {
      // 2 interfaces, 2 port rules, 2 address rules, 7 ranges x 3 (UDP and TCP drops); out: a drop
      // per tunnel address and resolver; forward: as out, without the port rules and the source rule
      {{"qvx0", "ovpn0"}, one, 53, kOwn, 27, 30, 27},
      {{"qvx0", "ovpn0"}, two, 53, kOwn, 27, 31, 28},
      {{"qvx0", "ovpn0"}, one, 0, kOwn, 13, 16, 13},  // 7 ranges, accept only
      {{}, one, 53, kOwn, 25, 28, 25},
      {{}, {}, 0, {}, 11, 11, 8},  // no tunnel address, no resolvers: no drops
  };
  for (const auto& c : cases) {
    auto t = PlainTable("qv_killswitch", c.ifaces, {}, c.tunnel, std::vector<uint16_t>{67, 68}, c.drop_port, c.own);
    ASSERT_TRUE(t);
    SCOPED_TRACE(testing::Message() << c.ifaces.size() << " " << c.tunnel.size() << " " << c.drop_port);
    EXPECT_EQ(RulesIn(*t, kInputChain), c.input);
    EXPECT_EQ(RulesIn(*t, kOutputChain), c.output);
    EXPECT_EQ(RulesIn(*t, kForwardChain), c.forward);
    EXPECT_EQ(t->rules.size(), c.input + c.output + c.forward);
    // The chains' rules follow each other: input, output, forward.
    EXPECT_EQ(t->rules.front().chain, kInputChain);
    EXPECT_EQ(t->rules[c.input].chain, kOutputChain);
    EXPECT_EQ(t->rules[c.input + c.output].chain, kForwardChain);
    EXPECT_EQ(t->rules.back().chain, kForwardChain);
  }
}

// Forwarded traffic meets the verdicts of the host's own, but nothing lets it out by its
// source, which a container behind the host writes as it likes: the forward chain's rules are the
// output chain's, rule for rule, without the DHCP rules and the rule that accepts by the source.
TEST(PlainTable, ForwardChainIsTheOutputChainWithoutTheSourceRules) {
  const std::vector<IPv4Bytes> tunnel = {{10, 6, 12, 2}, {10, 8, 0, 6}};
  auto t = PlainTable("qv_killswitch", std::vector<std::string>{"qvx0", "ovpn0"}, {}, tunnel,
                      std::vector<uint16_t>{67, 68}, 53, kOwn);
  ASSERT_TRUE(t);
  ASSERT_EQ(t->chains.size(), 3u);
  EXPECT_EQ(t->chains[2].name, kForwardChain);
  EXPECT_EQ(t->chains[2].hook, static_cast<uint32_t>(NF_INET_FORWARD));
  auto out = RulesOf(*t, kOutputChain), fwd = RulesOf(*t, kForwardChain);
  // The output chain: 2 interface rules, 2 tunnel drops, the 2 DHCP rules, 2 resolver drops, then
  // the source rule.
  ASSERT_EQ(out.size(), fwd.size() + 3);
  std::vector<const Rule*> want = out;
  want.erase(want.begin() + 8);
  want.erase(want.begin() + 4, want.begin() + 6);
  for (size_t i = 0; i < fwd.size(); ++i) EXPECT_EQ(fwd[i]->exprs, want[i]->exprs) << i;
  EXPECT_TRUE(IsPortRule(*out[4], kUsedPortsSet) && IsPortRule(*out[5], kUsedPortsSet));
  EXPECT_TRUE(AcceptsBySource(*out[8], kUsedAddrsSet));
  for (const Rule* r : fwd) {
    EXPECT_FALSE(AcceptsBySource(*r, kUsedAddrsSet));
    EXPECT_FALSE(IsPortRule(*r, kUsedPortsSet));
  }
}

TEST(PlainTable, DropRuleOfEachRangeComesBeforeItsAcceptRule) {
  auto t = PlainTable("t", {}, {}, {}, {}, 53, kOwn);
  ASSERT_TRUE(t);
  std::vector<uint32_t> verdicts;
  for (const auto& r : t->rules) {
    if (r.chain == kInputChain && IsRangeRule(r)) verdicts.push_back(Last(r).verdict);
  }
  ASSERT_EQ(verdicts.size(), 21u);
  for (size_t i = 0; i < verdicts.size(); i += 3) {
    EXPECT_EQ(verdicts[i], static_cast<uint32_t>(NF_DROP));
    EXPECT_EQ(verdicts[i + 1], static_cast<uint32_t>(NF_DROP));
    EXPECT_EQ(verdicts[i + 2], static_cast<uint32_t>(NF_ACCEPT));
  }
}

TEST(PlainTable, InterfaceNamesAreComparedOverSixteenBytes) {
  const std::string fifteen = "abcdefghijklmno";
  auto t = PlainTable("t", std::vector<std::string>{fifteen}, {}, {}, {}, 0, kOwn);
  ASSERT_TRUE(t);
  const Rule& in = t->rules[0];
  ASSERT_EQ(in.exprs.size(), 3u);
  EXPECT_EQ(in.exprs[0].key, static_cast<uint32_t>(NFT_META_IIFNAME));
  std::vector<uint8_t> want(fifteen.begin(), fifteen.end());
  want.push_back(0);
  EXPECT_EQ(in.exprs[1].data, want);
  EXPECT_EQ(t->rules[RulesIn(*t, kInputChain)].exprs[0].key, static_cast<uint32_t>(NFT_META_OIFNAME));

  EXPECT_FALSE(PlainTable("t", std::vector<std::string>{"abcdefghijklmnopq"}, {}, {}, {}, 0, kOwn));
}

TEST(PlainTable, DropRulesMatchUdpAndTcpToThePortInsideTheRange) {
  auto rules = AcceptRange("qvoutput", {192, 168, 0, 0}, {192, 168, 255, 255}, 53);
  ASSERT_EQ(rules.size(), 3u);
  const std::vector<Expr> want = {
      Expr{.kind = Expr::Kind::kMeta, .key = NFT_META_NFPROTO},
      Expr{.kind = Expr::Kind::kCmp, .op = NFT_CMP_EQ, .data = {NFPROTO_IPV4}},
      Expr{.kind = Expr::Kind::kPayload, .base = NFT_PAYLOAD_NETWORK_HEADER, .offset = 16, .len = 4},
      Expr{.kind = Expr::Kind::kCmp, .op = NFT_CMP_GTE, .data = {192, 168, 0, 0}},
      Expr{.kind = Expr::Kind::kCmp, .op = NFT_CMP_LTE, .data = {192, 168, 255, 255}},
      Expr{.kind = Expr::Kind::kMeta, .key = NFT_META_L4PROTO},
      Expr{.kind = Expr::Kind::kCmp, .op = NFT_CMP_EQ, .data = {17}},
      Expr{.kind = Expr::Kind::kPayload, .base = NFT_PAYLOAD_TRANSPORT_HEADER, .offset = 2, .len = 2},
      Expr{.kind = Expr::Kind::kCmp, .op = NFT_CMP_EQ, .data = {0, 53}},
      Expr{.kind = Expr::Kind::kVerdict, .verdict = NF_DROP},
  };
  EXPECT_EQ(rules[0].exprs, want);
  std::vector<Expr> tcp = want;
  tcp[6].data = {6};
  EXPECT_EQ(rules[1].exprs, tcp);
  std::vector<Expr> accept(want.begin(), want.begin() + 5);
  accept.push_back(Expr{.kind = Expr::Kind::kVerdict, .verdict = NF_ACCEPT});
  EXPECT_EQ(rules[2].exprs, accept);
}

TEST(IpsecTable, MarkRulesOnlyForMarksOtherThanZero) {
  struct Case {
    uint32_t in, out;
    size_t pre, post;
  };
  // 2 port rules, 2 address rules, 7 ranges x 3, the mark rule; postrouting holds the two
  // resolver drops besides.
  for (const Case c : {Case{546, 273, 26, 28}, Case{0, 273, 25, 28}, Case{546, 0, 26, 27}, Case{0, 0, 25, 27}}) {
    auto t = IpsecTable("qv_killswitch_ipsec", {}, {}, {}, {}, 53, c.in, c.out, kOwn);
    EXPECT_EQ(RulesIn(t, kPreroutingChain), c.pre) << c.in << "/" << c.out;
    EXPECT_EQ(RulesIn(t, kPostroutingChain), c.post);
    if (c.in != 0) {
      const Rule& mark = t.rules[c.pre - 1];
      ASSERT_EQ(mark.exprs.size(), 3u);
      EXPECT_EQ(mark.exprs[0].key, static_cast<uint32_t>(NFT_META_MARK));
      uint32_t got = 0;
      ASSERT_EQ(mark.exprs[1].data.size(), 4u);
      std::memcpy(&got, mark.exprs[1].data.data(), 4);
      EXPECT_EQ(got, c.in);  // host byte order
    }
  }
}

// Postrouting sees the forwarded packets too, whose source a container behind the host writes as
// it likes: the local addresses count as sources there only on the host's own packets.
TEST(IpsecTable, LocalAddressesAreDestinationsInboundAndTheHostsOwnSourcesOutbound) {
  auto t = IpsecTable("t", {}, {}, {}, {}, 0, 0, 0, kOwn);
  auto addr_rule = [&](std::string_view chain, std::string_view set) -> const Rule* {
    for (const auto& r : t.rules) {
      if (r.chain == chain && r.exprs.size() >= 5 && r.exprs[3] == In(set)) return &r;
    }
    return nullptr;
  };
  struct Case {
    std::string_view chain, set;
    uint32_t offset;
    bool own_source;
  };
  for (const Case c :
       {Case{kPreroutingChain, kIpsecLocalSet, 16, false}, Case{kPreroutingChain, kIpsecRemoteSet, 12, false},
        Case{kPostroutingChain, kIpsecLocalSet, 12, true}, Case{kPostroutingChain, kIpsecRemoteSet, 16, false}}) {
    SCOPED_TRACE(testing::Message() << c.chain << " " << c.set);
    const Rule* r = addr_rule(c.chain, c.set);
    ASSERT_NE(r, nullptr);
    std::vector<Expr> want = {M(NFT_META_NFPROTO), Eq({NFPROTO_IPV4}), Net(c.offset, 4), In(c.set)};
    if (c.own_source) want.insert(want.end(), kOwnSource.begin(), kOwnSource.end());
    want.push_back(V(NF_ACCEPT));
    EXPECT_EQ(r->exprs, want);
  }
}

// The port rules carry the host's DHCP client's exchange and nothing else, in both tables: IPv4
// UDP between ports 68 and 67 over an Ethernet-type link, the source port rule to or from the
// limited broadcast address; the port stays looked up in the table's port set. Forwarded packets
// get none of it: the forward chain has no port rules, and in postrouting the rule to the leasing
// server holds only for a source of the host's own (the limited broadcast is never forwarded).
TEST(PortRules, AdmitOnlyTheHostsDHCPClientsExchange) {
  auto plain = PlainTable("t", std::vector<std::string>{"qvx0"}, {}, {}, std::vector<uint16_t>{67, 68}, 0, kOwn);
  ASSERT_TRUE(plain);
  auto ipsec = IpsecTable("t", {}, {}, {}, std::vector<uint16_t>{67, 68}, 0, 546, 273, kOwn);
  const auto ether = HostOrder(1, 2);  // ARPHRD_ETHER
  auto want = [&](bool out, uint32_t lookup_at, std::string_view set, bool broadcast, bool own_source) {
    std::vector<Expr> e = {M(NFT_META_NFPROTO),
                           Eq({NFPROTO_IPV4}),
                           M(NFT_META_L4PROTO),
                           Eq({17}),
                           Th(lookup_at),
                           In(set),
                           Th(0),
                           Eq({0, uint8_t(out ? 68 : 67)}),
                           Th(2),
                           Eq({0, uint8_t(out ? 67 : 68)}),
                           M(out ? NFT_META_OIFTYPE : NFT_META_IIFTYPE),
                           Eq(ether)};
    if (broadcast) e.insert(e.end(), {Net(16, 4), Eq({255, 255, 255, 255})});
    if (own_source) e.insert(e.end(), kOwnSource.begin(), kOwnSource.end());
    e.push_back(V(NF_ACCEPT));
    return e;
  };
  struct Case {
    const Table* table;
    std::string_view chain, set;
    size_t first;  // index of the source port rule in its chain
    bool out;
    bool own_source;  // the rule to the leasing server holds only for the host's own packets
  };
  const Case cases[] = {
      {&*plain, kInputChain, kUsedPortsSet, 1, false, false},
      {&*plain, kOutputChain, kUsedPortsSet, 1, true, false},
      {&ipsec, kPreroutingChain, kIpsecPortsSet, 0, false, false},
      {&ipsec, kPostroutingChain, kIpsecPortsSet, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    auto rules = RulesOf(*c.table, c.chain);
    ASSERT_GT(rules.size(), c.first + 1);
    EXPECT_EQ(rules[c.first]->exprs, want(c.out, 0, c.set, true, false));
    EXPECT_EQ(rules[c.first + 1]->exprs, want(c.out, 2, c.set, false, c.own_source));
    size_t port_rules = 0;
    for (const Rule* r : rules) port_rules += IsPortRule(*r, c.set);
    EXPECT_EQ(port_rules, 2u);
  }
  for (const Rule* r : RulesOf(*plain, kForwardChain)) EXPECT_FALSE(IsPortRule(*r, kUsedPortsSet));
}

// Every packet to a fixed resolver without the look-up mark is dropped on the way out of the host,
// whatever its protocol and port, right before the rules that accept by the address set; inbound chains
// have none.
TEST(ResolverDrops, UnmarkedPacketsToTheResolversAreDroppedBeforeTheAddressRules) {
  auto drop = [](IPv4Bytes resolver) {
    return std::vector<Expr>{M(NFT_META_NFPROTO), Eq({NFPROTO_IPV4}),
                             Net(16, 4),          Eq({resolver.begin(), resolver.end()}),
                             M(NFT_META_OIFTYPE), Eq(HostOrder(772, 2), NFT_CMP_NEQ),
                             M(NFT_META_MARK),    Eq(HostOrder(53053, 4), NFT_CMP_NEQ),
                             V(NF_DROP)};
  };
  const std::vector<std::vector<Expr>> drops = {drop({1, 1, 1, 1}), drop({1, 0, 0, 1})};
  auto plain = PlainTable("t", std::vector<std::string>{"qvx0", "ovpn0"}, {}, {}, {}, 53, kOwn);
  ASSERT_TRUE(plain);
  auto ipsec = IpsecTable("t", {}, {}, {}, {}, 53, 546, 273, kOwn);
  struct Case {
    const Table* table;
    std::string_view chain;
    size_t at;  // where the drops start in the chain; SIZE_MAX: none
  };
  const Case cases[] = {
      {&*plain, kOutputChain, 4},      // after 2 interface rules and 2 port rules
      {&*plain, kForwardChain, 2},     // after the 2 interface rules: no port rules there
      {&ipsec, kPostroutingChain, 3},  // after the port rules and the local-address rule
      {&*plain, kInputChain, SIZE_MAX}, {&ipsec, kPreroutingChain, SIZE_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    auto rules = RulesOf(*c.table, c.chain);
    size_t found = 0;
    for (const Rule* r : rules) found += Last(*r).verdict == NF_DROP && !IsRangeRule(*r);
    if (c.at == SIZE_MAX) {
      EXPECT_EQ(found, 0u);
      continue;
    }
    EXPECT_EQ(found, drops.size());
    ASSERT_GE(rules.size(), c.at + drops.size() + 1);
    for (size_t i = 0; i < drops.size(); ++i) EXPECT_EQ(rules[c.at + i]->exprs, drops[i]) << i;
    // Next comes an address-set rule.
    EXPECT_GE(rules[c.at + drops.size()]->exprs.size(), 5u);
    EXPECT_EQ(rules[c.at + drops.size()]->exprs[3].kind, Expr::Kind::kLookup);
  }
}

// A packet from a tunnel address leaves only through the tunnel or loopback: in the plain table
// the drops come right after the interface rules (so tunnel traffic is accepted before them) and
// spare the WireGuard-based tunnel's devices by their name prefix; in the IKEv2 table they spare
// packets bound for the IPsec transform and come before the local-address rule. Inbound chains
// have none.
TEST(TunnelAddressDrops, TunnelAddressesLeaveOnlyThroughTheTunnel) {
  const std::vector<IPv4Bytes> tunnel = {{10, 6, 12, 2}, {10, 8, 0, 6}};
  auto drop = [](IPv4Bytes addr, bool ipsec) {
    std::vector<Expr> e = {M(NFT_META_NFPROTO), Eq({NFPROTO_IPV4}),
                           Net(12, 4),          Eq({addr.begin(), addr.end()}),
                           M(NFT_META_OIFTYPE), Eq(HostOrder(772, 2), NFT_CMP_NEQ)};
    if (ipsec) {
      e.insert(e.end(), {Expr{.kind = Expr::Kind::kRoute, .key = NFT_RT_XFRM}, Eq({0})});
    } else {
      e.insert(e.end(), {M(NFT_META_OIFNAME), Eq({'q', 'v', 'x'}, NFT_CMP_NEQ)});
    }
    e.push_back(V(NF_DROP));
    return e;
  };
  auto plain =
      PlainTable("t", std::vector<std::string>{"qvx0", "ovpn0"}, {}, tunnel, std::vector<uint16_t>{67, 68}, 53, kOwn);
  ASSERT_TRUE(plain);
  auto ipsec = IpsecTable("t", {}, {}, tunnel, std::vector<uint16_t>{67, 68}, 53, 546, 273, kOwn);
  struct Case {
    const Table* table;
    std::string_view chain;
    size_t at;  // SIZE_MAX: none
  };
  const Case cases[] = {
      {&*plain, kOutputChain, 2},      // after the 2 interface rules
      {&*plain, kForwardChain, 2},     // the same
      {&ipsec, kPostroutingChain, 2},  // after the 2 port rules
      {&*plain, kInputChain, SIZE_MAX}, {&ipsec, kPreroutingChain, SIZE_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    const bool is_ipsec = c.table == &ipsec;
    auto rules = RulesOf(*c.table, c.chain);
    size_t found = 0;
    for (const Rule* r : rules)
      found += r->exprs.size() > 2 && r->exprs[2] == Net(12, 4) && Last(*r).verdict == NF_DROP;
    if (c.at == SIZE_MAX) {
      EXPECT_EQ(found, 0u);
      continue;
    }
    EXPECT_EQ(found, tunnel.size());
    ASSERT_GE(rules.size(), c.at + tunnel.size());
    for (size_t i = 0; i < tunnel.size(); ++i) EXPECT_EQ(rules[c.at + i]->exprs, drop(tunnel[i], is_ipsec)) << i;
  }
}

TEST(Sets, PortsAreBigEndianInTheGivenOrder) {
  auto s = PortSet("p", std::vector<uint16_t>{68, 67, 4500});
  EXPECT_EQ(s.key_type, kInetServiceType);
  EXPECT_EQ(s.elements, (std::vector<std::vector<uint8_t>>{{0, 68}, {0, 67}, {0x11, 0x94}}));
}

TEST(UniqIPv4, KeepsEachIPv4AddressOnce) {
  auto a = [](const char* t) { return *base::ParseAddr(t); };
  std::vector<base::IPAddr> in = {a("1.1.1.1"),   a("2001:db8::1"), base::IPAddr(),
                                  a("10.6.12.2"), a("1.1.1.1"),     a("::ffff:1.2.3.4")};
  EXPECT_EQ(UniqIPv4(in), (std::vector<base::IPAddr>{a("1.1.1.1"), a("10.6.12.2")}));
  EXPECT_TRUE(UniqIPv4({}).empty());
}

// The message types of a finished batch, batch begin and end included.
std::vector<uint16_t> MessageTypes(std::span<const char> batch) {
  std::vector<uint16_t> types;
  size_t off = 0;
  while (off + sizeof(nlmsghdr) <= batch.size()) {
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(batch.data() + off);
    uint16_t type = nlh->nlmsg_type;
    types.push_back(type == NFNL_MSG_BATCH_BEGIN || type == NFNL_MSG_BATCH_END ? type : type & 0xff);
    off += NLMSG_ALIGN(nlh->nlmsg_len);
  }
  return types;
}

TEST(Batch, MessagesGoOutTableSetsElementsChainsRules) {
  auto v4 = std::vector<IPv4Bytes>{{1, 1, 1, 1}, {1, 0, 0, 1}};
  auto t = IpsecTable("t", v4, std::vector<IPv4Bytes>{{10, 0, 0, 2}}, std::vector<IPv4Bytes>{{10, 0, 0, 2}},
                      std::vector<uint16_t>{67, 68}, 0, 546, 273, kOwn);
  Batch b;
  b.DeleteTableIfPresent("old");
  b.AddTable(t);
  std::vector<uint16_t> want = {NFNL_MSG_BATCH_BEGIN, NFT_MSG_NEWTABLE,   NFT_MSG_DELTABLE,   NFT_MSG_NEWTABLE,
                                NFT_MSG_NEWSET,       NFT_MSG_NEWSETELEM, NFT_MSG_NEWSETELEM, NFT_MSG_NEWSET,
                                NFT_MSG_NEWSETELEM,   NFT_MSG_NEWSET,     NFT_MSG_NEWSETELEM, NFT_MSG_NEWSETELEM,
                                NFT_MSG_NEWCHAIN,     NFT_MSG_NEWCHAIN};
  want.insert(want.end(), t.rules.size(), NFT_MSG_NEWRULE);
  want.push_back(NFNL_MSG_BATCH_END);
  EXPECT_EQ(MessageTypes(b.Finish()), want);
  EXPECT_EQ(b.messages(), want.size() - 2);
}

}  // namespace
}  // namespace killswitch::firewall
