/*
 * Builds the netlink requests for links, addresses, routes, rules and WireGuard settings as byte
 * buffers, and reads two kinds of answer back. Each request goes through an NlBuilder: the
 * constructor writes the message header, Fixed adds the family's own header, attributes and nests
 * follow, and Finish fills in the total length. That order matters, because the kernel finds
 * attributes by their offset after the fixed header. The parsers walk the same layout and copy
 * values out with memcpy, so the input needs no alignment.
 */
#include "vpndri/tarnwisp/tarnwisplib/messages.h"

#include <linux/fib_rules.h>
#include <linux/genetlink.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/wireguard.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

namespace vpndri::tarnwisp::tarnwisplib {

namespace {

// Rounds up to the 4-byte boundary netlink uses: 14 becomes 17 and then 16, while 16 stays 16.
constexpr size_t Align(size_t n) { return (n + 3) & ~size_t{3}; }

// Does not grow the buffer; the caller has to resize it first.
void Put(Bytes& b, size_t at, const void* p, size_t n) { std::memcpy(b.data() + at, p, n); }

}  // namespace

NlBuilder::NlBuilder(uint16_t type, uint16_t flags, uint32_t seq) {
  // Room for any message of the library up front, so a private key is never left behind in a
  // buffer that growing freed.
  b_.reserve(4096);
  // The length stays 0 until Finish knows it.
  nlmsghdr h{};
  h.nlmsg_type = type;
  h.nlmsg_flags = flags;
  h.nlmsg_seq = seq;
  b_.resize(sizeof h);
  Put(b_, 0, &h, sizeof h);
}

void NlBuilder::Fixed(const void* hdr, size_t len) {
  size_t at = b_.size();
  b_.resize(at + Align(len), 0);
  Put(b_, at, hdr, len);
}

// nla_len counts header and payload but not the padding. The name qvx0 with its NUL is 5 bytes, so
// nla_len is 9 and the attribute takes up 12. The field has 16 bits, so header and payload
// together must not exceed 65535.
void NlBuilder::Attr(uint16_t type, const void* data, size_t len) {
  nlattr a{};
  a.nla_len = static_cast<uint16_t>(sizeof a + len);
  a.nla_type = type;
  size_t at = b_.size();
  b_.resize(at + Align(sizeof a + len), 0);
  Put(b_, at, &a, sizeof a);
  if (len) Put(b_, at + sizeof a, data, len);
}

void NlBuilder::Str(uint16_t type, std::string_view s) {
  // A string_view need not end in NUL, so a copy supplies the terminator that is sent along.
  std::string z(s);
  Attr(type, z.c_str(), z.size() + 1);
}

// Returns an offset and not a pointer, because later attributes may move the buffer. Pass it to
// EndNest once the contents are written, inner nests before outer ones.
size_t NlBuilder::BeginNest(uint16_t type) {
  size_t at = b_.size();
  nlattr a{};
  a.nla_type = static_cast<uint16_t>(type | NLA_F_NESTED);
  b_.resize(at + sizeof a, 0);
  Put(b_, at, &a, sizeof a);
  return at;
}

void NlBuilder::EndNest(size_t at) {
  // The length includes the nest's own header. It is written over the first two bytes, where
  // nlattr keeps nla_len.
  uint16_t len = static_cast<uint16_t>(b_.size() - at);
  Put(b_, at, &len, sizeof len);
}

Bytes NlBuilder::Finish() {
  uint32_t len = static_cast<uint32_t>(b_.size());
  Put(b_, 0, &len, sizeof len);
  // Hands the buffer over, so the builder is spent after this call.
  return std::move(b_);
}

Bytes LinkUpMessage(int index, uint32_t seq) {
  NlBuilder m(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, seq);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = index;
  ifi.ifi_flags = IFF_UP;
  // ifi_change is the mask of flags to alter, so only the up flag changes and the link's other
  // flags stay.
  ifi.ifi_change = IFF_UP;
  m.Fixed(&ifi, sizeof ifi);
  return m.Finish();
}

Bytes AddrAddMessage(int index, const base::IPPrefix& prefix, uint32_t seq) {
  NlBuilder m(RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, seq);
  const base::IPAddr& a = prefix.Addr();
  ifaddrmsg ifa{};
  ifa.ifa_family = a.Is4() ? AF_INET : AF_INET6;
  ifa.ifa_prefixlen = static_cast<uint8_t>(prefix.Bits());
  ifa.ifa_index = static_cast<uint32_t>(index);
  m.Fixed(&ifa, sizeof ifa);
  if (a.Is4()) {
    auto v = a.As4();
    // Both attributes carry the same address: IFA_ADDRESS would name the far end on a
    // point-to-point link, and here there is no separate one.
    m.Attr(IFA_LOCAL, v.data(), v.size());
    m.Attr(IFA_ADDRESS, v.data(), v.size());
  } else {
    auto v = a.As16();
    m.Attr(IFA_LOCAL, v.data(), v.size());
    m.Attr(IFA_ADDRESS, v.data(), v.size());
  }
  return m.Finish();
}

// Index 0 lets the kernel choose one. With NLM_F_EXCL an existing link of that name is an error
// and is not modified.
Bytes NewWireGuardLinkMessage(std::string_view name, int mtu, uint32_t seq) {
  NlBuilder m(RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL, seq);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_flags = IFF_NOARP | IFF_MULTICAST;
  m.Fixed(&ifi, sizeof ifi);
  m.Str(IFLA_IFNAME, name);
  m.U32(IFLA_MTU, static_cast<uint32_t>(mtu));
  // The kind inside this nest selects the driver that creates the link.
  size_t info = m.BeginNest(IFLA_LINKINFO);
  m.Str(IFLA_INFO_KIND, "wireguard");
  m.EndNest(info);
  return m.Finish();
}

Bytes DelLinkMessage(int index, uint32_t seq) {
  NlBuilder m(RTM_DELLINK, NLM_F_REQUEST | NLM_F_ACK, seq);
  ifinfomsg ifi{};
  ifi.ifi_family = AF_UNSPEC;
  ifi.ifi_index = index;
  m.Fixed(&ifi, sizeof ifi);
  return m.Finish();
}

Bytes DefaultRouteMessage(bool add, int oif, uint32_t seq) {
  uint16_t flags = NLM_F_REQUEST | NLM_F_ACK;
  if (add) flags |= NLM_F_CREATE | NLM_F_EXCL;
  NlBuilder m(add ? RTM_NEWROUTE : RTM_DELROUTE, flags, seq);
  rtmsg rtm{};
  rtm.rtm_family = AF_INET;
  rtm.rtm_table = RT_TABLE_UNSPEC;  // the table travels as RTA_TABLE: 51820 does not fit here
  if (add) {
    rtm.rtm_protocol = RTPROT_BOOT;
    rtm.rtm_scope = RT_SCOPE_UNIVERSE;
    rtm.rtm_type = RTN_UNICAST;
  } else {
    // In a delete this scope matches any scope, and the protocol and type left at 0 match any as
    // well, so the route is found by destination, interface and table.
    rtm.rtm_scope = RT_SCOPE_NOWHERE;
  }
  m.Fixed(&rtm, sizeof rtm);
  const uint8_t any[4] = {0, 0, 0, 0};
  m.Attr(RTA_DST, any, sizeof any);
  m.U32(RTA_OIF, static_cast<uint32_t>(oif));
  m.U32(RTA_TABLE, kRoutingTable);
  return m.Finish();
}

// NotMark sends packets without kFWMark to kRoutingTable. The other kind looks in the main table
// but ignores a match of prefix length 0, so a /24 route there still applies while its default
// route does not. Adding lacks NLM_F_EXCL, so the kernel accepts a duplicate; a caller that wants
// one copy has to look first with RuleDumpMessage and IsRule.
Bytes RuleMessage(bool add, RuleKind kind, uint32_t seq) {
  uint16_t flags = NLM_F_REQUEST | NLM_F_ACK;
  if (add) flags |= NLM_F_CREATE;
  NlBuilder m(add ? RTM_NEWRULE : RTM_DELRULE, flags, seq);
  fib_rule_hdr frh{};
  frh.family = AF_INET;
  frh.action = FR_ACT_TO_TBL;
  if (kind == RuleKind::NotMark) {
    frh.table = RT_TABLE_UNSPEC;
    frh.flags = FIB_RULE_INVERT;
    m.Fixed(&frh, sizeof frh);
    m.U32(FRA_FWMARK, kFWMark);
    m.U32(FRA_TABLE, kRoutingTable);
  } else {
    frh.table = kMainTable;
    m.Fixed(&frh, sizeof frh);
    m.U32(FRA_TABLE, kMainTable);
    m.U32(FRA_SUPPRESS_PREFIXLEN, 0);
  }
  return m.Finish();
}

Bytes RuleDumpMessage(uint32_t seq) {
  NlBuilder m(RTM_GETRULE, NLM_F_REQUEST | NLM_F_DUMP, seq);
  fib_rule_hdr frh{};
  frh.family = AF_INET;
  m.Fixed(&frh, sizeof frh);
  return m.Finish();
}

// True only for a rule equivalent to what RuleMessage builds for this kind, judged on one message
// of a dump. Short, foreign or wrongly sized messages give false.
bool IsRule(const uint8_t* msg, size_t len, RuleKind kind) {
  if (len < NLMSG_HDRLEN + sizeof(fib_rule_hdr)) return false;
  nlmsghdr h;
  std::memcpy(&h, msg, sizeof h);
  if (h.nlmsg_type != RTM_NEWRULE || h.nlmsg_len > len) return false;
  fib_rule_hdr frh;
  std::memcpy(&frh, msg + NLMSG_HDRLEN, sizeof frh);
  if (frh.family != AF_INET || frh.action != FR_ACT_TO_TBL) return false;
  std::optional<uint32_t> table, mark, mask, suppress;
  bool other = false;  // a selector these rules never have
  // Attributes start at 28: 16 bytes of message header plus 12 of rule header.
  for (size_t at = NLMSG_HDRLEN + Align(sizeof frh); at + sizeof(nlattr) <= h.nlmsg_len;) {
    nlattr a;
    std::memcpy(&a, msg + at, sizeof a);
    // A length below 4 would stop the walk from advancing, and one past the message end would read
    // beyond it.
    if (a.nla_len < sizeof a || at + a.nla_len > h.nlmsg_len) break;
    uint32_t v = 0;
    bool u32 = a.nla_len == sizeof a + 4;
    if (u32) std::memcpy(&v, msg + at + sizeof a, 4);
    switch (a.nla_type & NLA_TYPE_MASK) {
      case FRA_TABLE:
        if (u32) table = v;
        break;
      case FRA_FWMARK:
        if (u32) mark = v;
        break;
      case FRA_FWMASK:
        if (u32) mask = v;
        break;
      case FRA_SUPPRESS_PREFIXLEN:
        if (u32) suppress = v;
        break;
      case FRA_SRC:
      case FRA_DST:
      case FRA_IIFNAME:
      case FRA_OIFNAME:
      case FRA_GOTO:
      case FRA_FLOW:
      case FRA_UID_RANGE:
      case FRA_IP_PROTO:
      case FRA_SPORT_RANGE:
      // A further selector narrows the traffic a rule covers, so such a rule does not count as
      // ours even if table and mark agree.
      case FRA_DPORT_RANGE: other = true; break;
      default: break;
    }
    at += Align(a.nla_len);
  }
  if (other || frh.src_len || frh.dst_len || frh.tos) return false;
  // The attribute wins over the header, whose 8-bit field cannot hold a table number above 255.
  uint32_t t = table.value_or(frh.table);
  // The kernel reports a full mask for a mark set without one, so absent and all ones mean the
  // same. The suppress length works alike below: all ones stands for unset.
  bool plain_mask = !mask || *mask == 0xffffffff;
  if (kind == RuleKind::NotMark) {
    return t == kRoutingTable && (frh.flags & FIB_RULE_INVERT) && mark == kFWMark && plain_mask &&
           (!suppress || *suppress == 0xffffffff);
  }
  // suppress must be present and 0. The ordinary main-table rule reports it as unset and is
  // therefore not mistaken for this one.
  return t == kMainTable && !(frh.flags & FIB_RULE_INVERT) && (!mark || *mark == 0) && suppress == 0u;
}

Bytes GetFamilyMessage(uint32_t seq) {
  NlBuilder m(GENL_ID_CTRL, NLM_F_REQUEST | NLM_F_ACK, seq);
  genlmsghdr g{};
  g.cmd = CTRL_CMD_GETFAMILY;
  g.version = 1;
  m.Fixed(&g, sizeof g);
  m.Str(CTRL_ATTR_FAMILY_NAME, WG_GENL_NAME);
  return m.Finish();
}

// Gives the id only for a controller message holding a 2-byte id attribute, that is nla_len 6.
// Acknowledgements have another type and give nothing.
std::optional<uint16_t> ParseFamilyId(const uint8_t* msg, size_t len) {
  if (len < NLMSG_HDRLEN + GENL_HDRLEN) return std::nullopt;
  nlmsghdr h;
  std::memcpy(&h, msg, sizeof h);
  if (h.nlmsg_type != GENL_ID_CTRL || h.nlmsg_len > len) return std::nullopt;
  for (size_t at = NLMSG_HDRLEN + GENL_HDRLEN; at + sizeof(nlattr) <= h.nlmsg_len;) {
    nlattr a;
    std::memcpy(&a, msg + at, sizeof a);
    if (a.nla_len < sizeof a || at + a.nla_len > h.nlmsg_len) break;
    if ((a.nla_type & NLA_TYPE_MASK) == CTRL_ATTR_FAMILY_ID && a.nla_len == sizeof a + 2) {
      uint16_t id;
      std::memcpy(&id, msg + at + sizeof a, 2);
      return id;
    }
    at += Align(a.nla_len);
  }
  return std::nullopt;
}

// Optional settings are sent by presence, not by value: a port of 0 goes out and lets the kernel
// choose, while an absent one leaves the current port alone.
Bytes SetDeviceMessage(uint16_t family, std::string_view ifname, const WgSettings& s, uint32_t seq) {
  NlBuilder m(family, NLM_F_REQUEST | NLM_F_ACK, seq);
  genlmsghdr g{};
  g.cmd = WG_CMD_SET_DEVICE;
  g.version = WG_GENL_VERSION;
  m.Fixed(&g, sizeof g);
  m.Str(WGDEVICE_A_IFNAME, ifname);
  if (s.private_key) m.Attr(WGDEVICE_A_PRIVATE_KEY, s.private_key->data(), s.private_key->size());
  if (s.listen_port) m.U16(WGDEVICE_A_LISTEN_PORT, *s.listen_port);
  if (s.fwmark) m.U32(WGDEVICE_A_FWMARK, *s.fwmark);
  // Makes the list below the device's whole peer list. Without the flag, peers not named here are
  // kept.
  if (s.replace_peers) m.U32(WGDEVICE_A_FLAGS, WGDEVICE_F_REPLACE_PEERS);
  if (!s.peers.empty()) {
    size_t peers = m.BeginNest(WGDEVICE_A_PEERS);
    for (size_t i = 0; i < s.peers.size(); ++i) {
      const WgPeer& p = s.peers[i];
      // Peers and allowed IPs are arrays in netlink form: a nest per element, with the index as
      // its type.
      size_t peer = m.BeginNest(static_cast<uint16_t>(i));
      m.Attr(WGPEER_A_PUBLIC_KEY, p.public_key, sizeof p.public_key);
      if (p.remove) m.U32(WGPEER_A_FLAGS, WGPEER_F_REMOVE_ME);
      if (p.endpoint) {
        const base::IPAddr& ip = p.endpoint->Addr();
        if (ip.Is4()) {
          sockaddr_in sa{};
          sa.sin_family = AF_INET;
          // The port travels in network byte order, so 51820 is sent as the bytes CA 6C.
          sa.sin_port = htons(p.endpoint->Port());
          sa.sin_addr = ip.ToInAddr();
          m.Attr(WGPEER_A_ENDPOINT, &sa, sizeof sa);
        } else {
          sockaddr_in6 sa{};
          sa.sin6_family = AF_INET6;
          sa.sin6_port = htons(p.endpoint->Port());
          sa.sin6_addr = ip.ToIn6Addr();
          m.Attr(WGPEER_A_ENDPOINT, &sa, sizeof sa);
        }
      }
      if (p.keepalive) m.U16(WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, *p.keepalive);
      if (!p.allowed_ips.empty()) {
        // No flag asks for the old list to be replaced, so for a peer that already exists these
        // prefixes are added. An IPv4 entry takes 28 bytes: 4 for the nest and 8 each for family,
        // address and mask.
        size_t list = m.BeginNest(WGPEER_A_ALLOWEDIPS);
        for (size_t j = 0; j < p.allowed_ips.size(); ++j) {
          const base::IPPrefix& pre = p.allowed_ips[j];
          size_t one = m.BeginNest(static_cast<uint16_t>(j));
          bool v4 = pre.Addr().Is4();
          m.U16(WGALLOWEDIP_A_FAMILY, v4 ? AF_INET : AF_INET6);
          if (v4) {
            auto v = pre.Addr().As4();
            m.Attr(WGALLOWEDIP_A_IPADDR, v.data(), v.size());
          } else {
            auto v = pre.Addr().As16();
            m.Attr(WGALLOWEDIP_A_IPADDR, v.data(), v.size());
          }
          m.U8(WGALLOWEDIP_A_CIDR_MASK, static_cast<uint8_t>(pre.Bits()));
          m.EndNest(one);
        }
        m.EndNest(list);
      }
      m.EndNest(peer);
    }
    m.EndNest(peers);
  }
  return m.Finish();
}

}  // namespace vpndri::tarnwisp::tarnwisplib
