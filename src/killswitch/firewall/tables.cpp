#include "killswitch/firewall/tables.h"

#include <net/if_arp.h>
#include <netinet/in.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/rtnetlink.h>

#include <cstring>

#include <fmt/format.h>

namespace killswitch::firewall {
namespace {

constexpr uint8_t kUDP = 17;
constexpr uint8_t kTCP = 6;
constexpr size_t kIfNameBytes = 16;
constexpr uint16_t kDHCPServerPort = 67;
constexpr uint16_t kDHCPClientPort = 68;

// Destination ranges that stay reachable while the kill switch is in force: loopback, the
// private networks, link-local, local multicast and SSDP.
struct Range {
  IPv4Bytes low;
  IPv4Bytes high;
};
constexpr std::array<Range, 7> kRanges{{
    {{127, 0, 0, 0}, {127, 255, 255, 255}},
    {{10, 0, 0, 0}, {10, 255, 255, 255}},
    {{172, 16, 0, 0}, {172, 31, 255, 255}},
    {{192, 168, 0, 0}, {192, 168, 255, 255}},
    {{169, 254, 0, 0}, {169, 254, 255, 255}},
    {{224, 0, 0, 0}, {224, 0, 0, 255}},
    {{239, 255, 255, 250}, {239, 255, 255, 250}},
}};

// Offsets in the IPv4 header and the UDP header.
constexpr uint32_t kIPv4Saddr = 12;
constexpr uint32_t kIPv4Daddr = 16;
constexpr uint32_t kSport = 0;
constexpr uint32_t kDport = 2;

Expr Meta(uint32_t key) { return Expr{.kind = Expr::Kind::kMeta, .key = key}; }

Expr Payload(uint32_t base, uint32_t offset, uint32_t len) {
  return Expr{.kind = Expr::Kind::kPayload, .base = base, .offset = offset, .len = len};
}

Expr Cmp(uint32_t op, std::vector<uint8_t> data) {
  return Expr{.kind = Expr::Kind::kCmp, .op = op, .data = std::move(data)};
}

Expr Lookup(std::string_view set) { return Expr{.kind = Expr::Kind::kLookup, .set = std::string(set)}; }

Expr Route(uint32_t key) { return Expr{.kind = Expr::Kind::kRoute, .key = key}; }

Expr Fib(uint32_t result, uint32_t flags) { return Expr{.kind = Expr::Kind::kFib, .key = result, .flags = flags}; }

Expr Verdict(uint32_t v) { return Expr{.kind = Expr::Kind::kVerdict, .verdict = v}; }

std::vector<uint8_t> Bytes(IPv4Bytes a) { return {a.begin(), a.end()}; }

std::vector<uint8_t> PortBytes(uint16_t port) {
  return {static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port & 0xff)};
}

void Append(std::vector<Expr>& to, std::initializer_list<Expr> exprs) { to.insert(to.end(), exprs); }

// meta nfproto ipv4
void MatchIPv4(std::vector<Expr>& e) { Append(e, {Meta(NFT_META_NFPROTO), Cmp(NFT_CMP_EQ, {NFPROTO_IPV4})}); }

// meta l4proto udp (or tcp)
void MatchL4Proto(std::vector<Expr>& e, uint8_t proto) {
  Append(e, {Meta(NFT_META_L4PROTO), Cmp(NFT_CMP_EQ, {proto})});
}

// fib saddr type local: the source is one of this host's own addresses. A packet that arrives
// with such a source is a martian the kernel drops before routing, so a forwarded packet never
// matches, whatever source a container behind the host wrote into it.
void MatchOwnSource(std::vector<Expr>& e) {
  const uint32_t local = RTN_LOCAL;  // the lookup's answer: 4 bytes in the host's byte order
  std::vector<uint8_t> data(sizeof local);
  std::memcpy(data.data(), &local, sizeof local);
  Append(e, {Fib(NFT_FIB_RESULT_ADDRTYPE, NFTA_FIB_F_SADDR), Cmp(NFT_CMP_EQ, std::move(data))});
}

// The link type as the kernel keeps it: 2 bytes in the host's byte order.
std::vector<uint8_t> LinkTypeBytes(uint16_t type) {
  std::vector<uint8_t> data(sizeof type);
  std::memcpy(data.data(), &type, sizeof type);
  return data;
}

// Which way a chain's packets go, for the rules that differ by direction.
enum class Way { kIn, kOut };

// Whose packets a rule may let out by their source: anyone's, or only the host's own (in a chain
// that forwarded packets pass as well).
enum class Sender { kAny, kThisHost };

// One DHCP rule: the port at port_offset must be in the set (as ever), and the packet must be
// IPv4 UDP between the client's and the server's ports over an Ethernet-type link; to (in: from
// the server to) the limited broadcast address when broadcast is set. The limited broadcast
// address is never forwarded, and the host's client may send to it from 0.0.0.0, which is no
// address of the host's: the broadcast rule never asks for the sender.
Rule PortRule(std::string_view chain, Way way, uint32_t port_offset, std::string_view set, bool broadcast,
              Sender sender) {
  const uint16_t from = way == Way::kOut ? kDHCPClientPort : kDHCPServerPort;
  const uint16_t to = way == Way::kOut ? kDHCPServerPort : kDHCPClientPort;
  Rule r{std::string(chain), {}};
  MatchIPv4(r.exprs);
  MatchL4Proto(r.exprs, kUDP);
  Append(r.exprs, {Payload(NFT_PAYLOAD_TRANSPORT_HEADER, port_offset, 2), Lookup(set),
                   Payload(NFT_PAYLOAD_TRANSPORT_HEADER, kSport, 2), Cmp(NFT_CMP_EQ, PortBytes(from)),
                   Payload(NFT_PAYLOAD_TRANSPORT_HEADER, kDport, 2), Cmp(NFT_CMP_EQ, PortBytes(to))});
  Append(r.exprs,
         {Meta(way == Way::kOut ? NFT_META_OIFTYPE : NFT_META_IIFTYPE), Cmp(NFT_CMP_EQ, LinkTypeBytes(ARPHRD_ETHER))});
  if (broadcast) {
    Append(r.exprs, {Payload(NFT_PAYLOAD_NETWORK_HEADER, kIPv4Daddr, 4), Cmp(NFT_CMP_EQ, {255, 255, 255, 255})});
  } else if (sender == Sender::kThisHost) {
    MatchOwnSource(r.exprs);
  }
  r.exprs.push_back(Verdict(NF_ACCEPT));
  return r;
}

// The two DHCP rules of a chain, source port rule first.
void AppendPortRules(std::vector<Rule>& rules, std::string_view chain, Way way, std::string_view set,
                     Sender sender = Sender::kAny) {
  rules.push_back(PortRule(chain, way, kSport, set, true, sender));
  rules.push_back(PortRule(chain, way, kDport, set, false, sender));
}

std::vector<uint8_t> MarkBytes(uint32_t mark) {
  // Marks are compared in the host's byte order, as the kernel keeps them.
  std::vector<uint8_t> data(sizeof mark);
  std::memcpy(data.data(), &mark, sizeof mark);
  return data;
}

// Drops every packet to each resolver that lacks the daemon's own mark, unless it stays on the
// host (a resolver on a local address).
void AppendResolverDrops(std::vector<Rule>& rules, std::string_view chain, const OwnLookups& own) {
  for (const auto& resolver : own.resolvers) {
    Rule r{std::string(chain), {}};
    MatchIPv4(r.exprs);
    Append(r.exprs, {Payload(NFT_PAYLOAD_NETWORK_HEADER, kIPv4Daddr, 4), Cmp(NFT_CMP_EQ, Bytes(resolver)),
                     Meta(NFT_META_OIFTYPE), Cmp(NFT_CMP_NEQ, LinkTypeBytes(ARPHRD_LOOPBACK)), Meta(NFT_META_MARK),
                     Cmp(NFT_CMP_NEQ, MarkBytes(own.mark)), Verdict(NF_DROP)});
    rules.push_back(std::move(r));
  }
}

// What lets a packet from a tunnel address pass after all, besides loopback.
enum class TunnelExit { kDevicePrefix, kIPsec };

// Drops the packets from each tunnel address that leave through anything but the tunnel or
// loopback.
void AppendTunnelAddrDrops(std::vector<Rule>& rules, std::string_view chain, std::span<const IPv4Bytes> tunnel,
                           TunnelExit exit) {
  for (const auto& addr : tunnel) {
    Rule r{std::string(chain), {}};
    MatchIPv4(r.exprs);
    Append(r.exprs, {Payload(NFT_PAYLOAD_NETWORK_HEADER, kIPv4Saddr, 4), Cmp(NFT_CMP_EQ, Bytes(addr)),
                     Meta(NFT_META_OIFTYPE), Cmp(NFT_CMP_NEQ, LinkTypeBytes(ARPHRD_LOOPBACK))});
    if (exit == TunnelExit::kDevicePrefix) {
      // The comparison covers as many bytes as the prefix has.
      Append(r.exprs,
             {Meta(NFT_META_OIFNAME), Cmp(NFT_CMP_NEQ, {kTunnelDevicePrefix.begin(), kTunnelDevicePrefix.end()})});
    } else {
      // Bound for the IPsec transform: the route is an xfrm bundle.
      Append(r.exprs, {Route(NFT_RT_XFRM), Cmp(NFT_CMP_EQ, {0})});
    }
    r.exprs.push_back(Verdict(NF_DROP));
    rules.push_back(std::move(r));
  }
}

Rule AddrRule(std::string_view chain, uint32_t addr_offset, std::string_view set, Sender sender = Sender::kAny) {
  Rule r{std::string(chain), {}};
  MatchIPv4(r.exprs);
  Append(r.exprs, {Payload(NFT_PAYLOAD_NETWORK_HEADER, addr_offset, 4), Lookup(set)});
  if (sender == Sender::kThisHost) MatchOwnSource(r.exprs);
  r.exprs.push_back(Verdict(NF_ACCEPT));
  return r;
}

Rule IfaceRule(std::string_view chain, uint32_t meta_key, std::string_view iface) {
  std::vector<uint8_t> name(kIfNameBytes, 0);
  std::memcpy(name.data(), iface.data(), iface.size());
  Rule r{std::string(chain), {}};
  Append(r.exprs, {Meta(meta_key), Cmp(NFT_CMP_EQ, std::move(name)), Verdict(NF_ACCEPT)});
  return r;
}

Rule MarkRule(std::string_view chain, uint32_t mark) {
  Rule r{std::string(chain), {}};
  Append(r.exprs, {Meta(NFT_META_MARK), Cmp(NFT_CMP_EQ, MarkBytes(mark)), Verdict(NF_ACCEPT)});
  return r;
}

void AppendRanges(std::vector<Rule>& rules, std::string_view chain, uint16_t drop_port) {
  for (const auto& range : kRanges) {
    auto rs = AcceptRange(chain, range.low, range.high, drop_port);
    rules.insert(rules.end(), rs.begin(), rs.end());
  }
}

}  // namespace

std::vector<Rule> AcceptRange(std::string_view chain, IPv4Bytes low, IPv4Bytes high, uint16_t drop_port) {
  auto in_range = [&](std::vector<Expr>& e) {
    MatchIPv4(e);
    Append(e, {Payload(NFT_PAYLOAD_NETWORK_HEADER, kIPv4Daddr, 4), Cmp(NFT_CMP_GTE, Bytes(low)),
               Cmp(NFT_CMP_LTE, Bytes(high))});
  };
  std::vector<Rule> rules;
  // DNS goes over TCP as well as UDP (a resolver told to, a long answer, a program's own client).
  if (drop_port != 0) {
    for (uint8_t proto : {kUDP, kTCP}) {
      Rule drop{std::string(chain), {}};
      in_range(drop.exprs);
      MatchL4Proto(drop.exprs, proto);
      Append(drop.exprs, {Payload(NFT_PAYLOAD_TRANSPORT_HEADER, kDport, 2), Cmp(NFT_CMP_EQ, PortBytes(drop_port)),
                          Verdict(NF_DROP)});
      rules.push_back(std::move(drop));
    }
  }
  Rule accept{std::string(chain), {}};
  in_range(accept.exprs);
  accept.exprs.push_back(Verdict(NF_ACCEPT));
  rules.push_back(std::move(accept));
  return rules;
}

Set IPSet4(std::string_view name, std::span<const IPv4Bytes> addrs) {
  Set s{std::string(name), kIPv4AddrType, 4, {}};
  for (const auto& a : addrs) s.elements.push_back(Bytes(a));
  return s;
}

Set PortSet(std::string_view name, std::span<const uint16_t> ports) {
  Set s{std::string(name), kInetServiceType, 2, {}};
  for (uint16_t p : ports) s.elements.push_back(PortBytes(p));
  return s;
}

base::Result<Table> PlainTable(std::string_view name, std::span<const std::string> ifaces,
                               std::span<const IPv4Bytes> addrs, std::span<const IPv4Bytes> tunnel,
                               std::span<const uint16_t> ports, uint16_t drop_port, const OwnLookups& own) {
  for (const auto& iface : ifaces) {
    if (iface.size() > kIfNameBytes) {
      return base::Fail(base::Errorf("interface name \"{}\" is longer than {} bytes", iface, kIfNameBytes));
    }
  }
  Table t{std::string(name), {}, {}, {}};
  t.sets.push_back(IPSet4(kUsedAddrsSet, addrs));
  t.sets.push_back(PortSet(kUsedPortsSet, ports));
  t.chains.push_back(Chain{std::string(kInputChain), NF_INET_LOCAL_IN, 0});
  t.chains.push_back(Chain{std::string(kOutputChain), NF_INET_LOCAL_OUT, 0});
  t.chains.push_back(Chain{std::string(kForwardChain), NF_INET_FORWARD, 0});
  struct Side {
    std::string_view chain;
    uint32_t iface_key;
    Way way;
    bool forwarded;  // the packets come from elsewhere: nothing passes by its source
  };
  for (const Side side :
       {Side{kInputChain, NFT_META_IIFNAME, Way::kIn, false}, Side{kOutputChain, NFT_META_OIFNAME, Way::kOut, false},
        Side{kForwardChain, NFT_META_OIFNAME, Way::kOut, true}}) {
    for (const auto& iface : ifaces) t.rules.push_back(IfaceRule(side.chain, side.iface_key, iface));
    if (side.way == Way::kOut) AppendTunnelAddrDrops(t.rules, side.chain, tunnel, TunnelExit::kDevicePrefix);
    if (!side.forwarded) AppendPortRules(t.rules, side.chain, side.way, kUsedPortsSet);
    if (side.way == Way::kOut) AppendResolverDrops(t.rules, side.chain, own);
    if (!side.forwarded) t.rules.push_back(AddrRule(side.chain, kIPv4Saddr, kUsedAddrsSet));
    t.rules.push_back(AddrRule(side.chain, kIPv4Daddr, kUsedAddrsSet));
    AppendRanges(t.rules, side.chain, drop_port);
  }
  return t;
}

Table IpsecTable(std::string_view name, std::span<const IPv4Bytes> remote, std::span<const IPv4Bytes> local,
                 std::span<const IPv4Bytes> tunnel, std::span<const uint16_t> ports, uint16_t drop_port,
                 uint32_t inbound_mark, uint32_t outbound_mark, const OwnLookups& own) {
  Table t{std::string(name), {}, {}, {}};
  t.sets.push_back(IPSet4(kIpsecRemoteSet, remote));
  t.sets.push_back(IPSet4(kIpsecLocalSet, local));
  t.sets.push_back(PortSet(kIpsecPortsSet, ports));
  t.chains.push_back(Chain{std::string(kPreroutingChain), NF_INET_PRE_ROUTING, 0});
  t.chains.push_back(Chain{std::string(kPostroutingChain), NF_INET_POST_ROUTING, 0});
  // Inbound, the local addresses are destinations and the remote ones sources; outbound the
  // other way round.
  struct Side {
    std::string_view chain;
    uint32_t local_offset;
    uint32_t remote_offset;
    uint32_t mark;
    Way way;
  };
  for (const Side side : {Side{kPreroutingChain, kIPv4Daddr, kIPv4Saddr, inbound_mark, Way::kIn},
                          Side{kPostroutingChain, kIPv4Saddr, kIPv4Daddr, outbound_mark, Way::kOut}}) {
    // Postrouting sees forwarded packets too: only the host's own pass by their source.
    const Sender sender = side.way == Way::kOut ? Sender::kThisHost : Sender::kAny;
    AppendPortRules(t.rules, side.chain, side.way, kIpsecPortsSet, sender);
    if (side.way == Way::kOut) AppendTunnelAddrDrops(t.rules, side.chain, tunnel, TunnelExit::kIPsec);
    // Tunnel traffic leaves from the local address and passes here, before the resolver drops.
    t.rules.push_back(AddrRule(side.chain, side.local_offset, kIpsecLocalSet, sender));
    if (side.way == Way::kOut) AppendResolverDrops(t.rules, side.chain, own);
    t.rules.push_back(AddrRule(side.chain, side.remote_offset, kIpsecRemoteSet));
    AppendRanges(t.rules, side.chain, drop_port);
    if (side.mark != 0) t.rules.push_back(MarkRule(side.chain, side.mark));
  }
  return t;
}

}  // namespace killswitch::firewall
