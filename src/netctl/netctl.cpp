/*
 * Reads and changes links, addresses and IPv6 routes through Linux routing netlink. The public
 * functions keep no connection between calls: each works on sockets opened for that call, while
 * the helpers that take a Socket reuse the caller's. Callers name links, but the kernel's messages
 * refer to them by index, so a name is resolved first. Replies are gathered by callbacks into
 * local variables, which are returned only after the whole request has succeeded.
 */
#include "netctl/netctl.h"

#include <libmnl/libmnl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "netctl/netlink.h"

namespace netctl {
namespace {

constexpr uint32_t kUnsetSuppress = 0xffffffff;  // how the kernel lists an unset suppressor

base::Result<Socket> OpenRoute() { return Socket::Open(NETLINK_ROUTE); }

// A missing or malformed name or MTU leaves the Link's default in place; it does not fail the
// request.
Link ParseLink(const nlmsghdr* nlh) {
  const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
  auto tb = ParseAttrs<IFLA_MAX + 1>(nlh, sizeof(ifinfomsg));
  Link link;
  link.index = ifi->ifi_index;
  link.flags = ifi->ifi_flags;
  if (tb[IFLA_IFNAME] && mnl_attr_validate(tb[IFLA_IFNAME], MNL_TYPE_NUL_STRING) == 0) {
    link.name = mnl_attr_get_str(tb[IFLA_IFNAME]);
  }
  if (tb[IFLA_MTU] && mnl_attr_validate(tb[IFLA_MTU], MNL_TYPE_U32) == 0) {
    link.mtu = static_cast<int>(mnl_attr_get_u32(tb[IFLA_MTU]));
  }
  return link;
}

base::Result<Link> LinkByName(Socket& sock, std::string_view name) {
  MessageBuffer buf;
  auto [nlh, ifi] = NewRequest<ifinfomsg>(buf, RTM_GETLINK);
  ifi->ifi_family = AF_UNSPEC;
  // The copy supplies the terminating NUL that the attribute needs and a string_view may lack.
  mnl_attr_put_strz(nlh, IFLA_IFNAME, std::string(name).c_str());
  std::optional<Link> link;
  auto r = sock.Request(nlh, [&](const nlmsghdr* msg) -> base::Result<void> {
    if (msg->nlmsg_type == RTM_NEWLINK) link = ParseLink(msg);
    return {};
  });
  if (!r) return base::Fail(r.error());
  // A request that succeeds without a link message becomes ENODEV, so callers never get an empty
  // Link.
  if (!link) return base::Fail(KernelError(ENODEV));
  return *link;
}

base::Result<std::vector<Link>> ListLinks(Socket& sock) {
  MessageBuffer buf;
  auto [nlh, ifi] = NewRequest<ifinfomsg>(buf, RTM_GETLINK);
  ifi->ifi_family = AF_UNSPEC;
  std::vector<Link> links;
  auto r = sock.Dump(nlh, [&](const nlmsghdr* msg) -> base::Result<void> {
    if (msg->nlmsg_type == RTM_NEWLINK) links.push_back(ParseLink(msg));
    return {};
  });
  if (!r) return base::Fail(r.error());
  return links;
}

base::Result<std::vector<base::IPAddr>> GetIfaceAddrs(std::string_view name, int family,
                                                      const logging::Logger& logger) {
  auto sock = OpenRoute();
  if (!sock) return base::Fail(sock.error());
  auto link = LinkByName(*sock, name);
  if (!link) return base::Fail(link.error());

  MessageBuffer buf;
  auto [nlh, ifa] = NewRequest<ifaddrmsg>(buf, RTM_GETADDR);
  ifa->ifa_family = static_cast<uint8_t>(family);
  std::vector<base::IPAddr> addrs;
  auto r = sock->Dump(nlh, [&](const nlmsghdr* msg) -> base::Result<void> {
    if (msg->nlmsg_type != RTM_NEWADDR) return {};
    const auto* a = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(msg));
    // The request sets only the family, so addresses of other links arrive too and are dropped
    // here by index.
    if (a->ifa_family != family || static_cast<int>(a->ifa_index) != link->index) return {};
    auto tb = ParseAttrs<IFA_MAX + 1>(msg, sizeof(ifaddrmsg));
    // On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is always our own end.
    const nlattr* attr = tb[IFA_LOCAL] ? tb[IFA_LOCAL] : tb[IFA_ADDRESS];
    base::IPAddr ip;
    if (attr) {
      ip = base::IPAddr::FromSlice(
          {static_cast<const uint8_t*>(mnl_attr_get_payload(attr)), mnl_attr_get_payload_len(attr)});
    }
    // Also reached when neither address attribute was present. One unreadable address is logged
    // and skipped, and the remaining ones are still returned.
    if (!ip.IsValid()) {
      logger.WithField("procedure", "get_iface_addrs")
          ->Error(base::Errorf("unreadable address of family {} on {}", family, name));
      return {};
    }
    addrs.push_back(ip);
    return {};
  });
  if (!r) return base::Fail(r.error());
  return addrs;
}

// Builds an RTM_NEWROUTE or RTM_DELROUTE request for an IPv6 route.
nlmsghdr* PutRoute(MessageBuffer& buf, uint16_t type, uint16_t flags, const Route& route) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = flags;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = AF_INET6;
  rtm->rtm_type = route.type;
  // The header field is one byte, so larger table ids travel in RTA_TABLE. Casting 51820 would
  // silently give table 108.
  rtm->rtm_table = route.table < 256 ? static_cast<uint8_t>(route.table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
  if (type == RTM_NEWROUTE) {
    rtm->rtm_protocol = RTPROT_BOOT;
    rtm->rtm_scope = RT_SCOPE_UNIVERSE;
  } else {
    rtm->rtm_scope = RT_SCOPE_NOWHERE;  // any scope
  }
  if (route.table >= 256) mnl_attr_put_u32(nlh, RTA_TABLE, route.table);
  // Without a destination the prefix length stays 0, since libmnl zeroes the extra header, and the
  // route is the default one, ::/0.
  if (route.dst.IsValid()) {
    rtm->rtm_dst_len = static_cast<uint8_t>(route.dst.Bits());
    // Host bits are cleared first: 2001:db8::1/64 is sent as 2001:db8:: with length 64.
    auto bytes = route.dst.Masked().Addr().As16();
    mnl_attr_put(nlh, RTA_DST, bytes.size(), bytes.data());
  }
  if (route.oif != 0) mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(route.oif));
  return nlh;
}

base::Result<void> SendRoute(uint16_t type, uint16_t flags, const Route& route) {
  auto sock = OpenRoute();
  if (!sock) return base::Fail(base::Wrap(sock.error(), "new handle"));
  MessageBuffer buf;
  return sock->Ack(PutRoute(buf, type, flags, route));
}

// The table of the plain IPv6 rule with the smallest priority number.
base::Result<uint32_t> IPv6BlackholeTable(Socket& sock) {
  MessageBuffer buf;
  auto [nlh, frh] = NewRequest<fib_rule_hdr>(buf, RTM_GETRULE);
  frh->family = AF_INET6;
  // Optional, because 0 is a valid priority and could not mark "no rule yet".
  std::optional<uint32_t> best_priority;
  // Remains 0 when no rule is plain; HasIPv6Blackhole then looks in the main table.
  uint32_t best_table = 0;
  auto u32 = [](const nlattr* a, uint32_t absent) {
    return a && mnl_attr_get_payload_len(a) >= 4 ? mnl_attr_get_u32(a) : absent;
  };
  auto r = sock.Dump(nlh, [&](const nlmsghdr* msg) -> base::Result<void> {
    if (msg->nlmsg_type != RTM_NEWRULE) return {};
    const auto* h = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(msg));
    if (h->family != AF_INET6) return {};
    auto tb = ParseAttrs<FRA_MAX + 1>(msg, sizeof(fib_rule_hdr));
    // Plain means that the rule applies whatever the packet's mark, suppresses no routes and is
    // not inverted. An absent attribute counts as unset. With the kernel's default IPv6 rules,
    // priority 0 for the local table (255) and 32766 for main (254), the result is 255.
    bool plain = u32(tb[FRA_FWMARK], 0) == 0 && u32(tb[FRA_FWMASK], 0) == 0 &&
                 u32(tb[FRA_SUPPRESS_IFGROUP], kUnsetSuppress) == kUnsetSuppress &&
                 u32(tb[FRA_SUPPRESS_PREFIXLEN], kUnsetSuppress) == kUnsetSuppress && !(h->flags & FIB_RULE_INVERT);
    if (!plain) return {};
    uint32_t priority = u32(tb[FRA_PRIORITY], 0);
    if (best_priority && priority >= *best_priority) return {};  // the earlier rule wins a tie
    best_priority = priority;
    // The attribute holds the full table id; the one-byte header field is used only when it is
    // absent.
    best_table = u32(tb[FRA_TABLE], h->table);
    return {};
  });
  if (!r) return base::Fail(r.error());
  return best_table;
}

}  // namespace

const base::Error ErrUnexpectedConfiguration = base::NewError("unexpected configuration");

base::Result<Link> GetLinkByName(std::string_view name) {
  auto sock = OpenRoute();
  if (!sock) return base::Fail(sock.error());
  return LinkByName(*sock, name);
}

base::Result<std::vector<base::IPAddr>> GetIfaceAddrs4(std::string_view name, const logging::Logger& logger) {
  return GetIfaceAddrs(name, AF_INET, logger);
}

base::Result<std::vector<base::IPAddr>> GetIfaceAddrs6(std::string_view name, const logging::Logger& logger) {
  return GetIfaceAddrs(name, AF_INET6, logger);
}

base::Result<int> GetIfaceMTU(std::string_view name) {
  auto link = GetLinkByName(name);
  if (!link) return base::Fail(link.error());
  return link->mtu;
}

base::Result<void> SetIfaceMTU(std::string_view name, int mtu) {
  auto sock = OpenRoute();
  if (!sock) return base::Fail(sock.error());
  auto link = LinkByName(*sock, name);
  if (!link) return base::Fail(link.error());
  MessageBuffer buf;
  auto [nlh, ifi] = NewRequest<ifinfomsg>(buf, RTM_SETLINK);
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = link->index;
  // The kernel decides whether the value suits the link, and a refusal comes back as Ack's error.
  mnl_attr_put_u32(nlh, IFLA_MTU, static_cast<uint32_t>(mtu));
  return sock->Ack(nlh);
}

// With NLM_F_EXCL, adding a route that already exists fails with EEXIST and does not replace it.
base::Result<void> RouteAdd6(const Route& route) { return SendRoute(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route); }

base::Result<void> RouteDel6(const Route& route) { return SendRoute(RTM_DELROUTE, 0, route); }

// Only describes the route and installs nothing. The empty destination makes it a default route,
// in the table that the first plain rule points to, and the result can be passed to RouteAdd6 or
// RouteDel6.
base::Result<Route> IPv6Blackhole() {
  auto sock = OpenRoute();
  if (!sock) return base::Fail(sock.error());
  auto table = IPv6BlackholeTable(*sock);
  if (!table) return base::Fail(table.error());
  return Route{.type = RTN_BLACKHOLE, .table = *table, .dst = {}, .oif = 0};
}

base::Result<bool> HasIPv6Blackhole() {
  auto want = IPv6Blackhole();
  if (!want) return base::Fail(want.error());
  // A route asked for in table 0 is filed in the main table; look for it there.
  uint32_t table = want->table == 0 ? kMainTable : want->table;

  auto sock = OpenRoute();
  if (!sock) return base::Fail(sock.error());
  auto links = ListLinks(*sock);
  if (!links) return base::Fail(links.error());

  // The kernel hangs IPv6 blackhole routes on a link (the loopback), so a route that belongs to
  // no listed link does not count.
  MessageBuffer buf;
  auto [nlh, rtm] = NewRequest<rtmsg>(buf, RTM_GETROUTE);
  rtm->rtm_family = AF_INET6;
  bool found = false;
  auto r = sock->Dump(nlh, [&](const nlmsghdr* msg) -> base::Result<void> {
    // After a match the callback still returns success, so the dump runs to its end and is not cut
    // short by an error.
    if (found || msg->nlmsg_type != RTM_NEWROUTE) return {};
    const auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(msg));
    if (rt->rtm_family != AF_INET6 || (rt->rtm_flags & RTM_F_CLONED)) return {};
    auto tb = ParseAttrs<RTA_MAX + 1>(msg, sizeof(rtmsg));
    // RTA_TABLE comes first because the header byte cannot hold ids above 255.
    uint32_t rt_table = tb[RTA_TABLE] ? mnl_attr_get_u32(tb[RTA_TABLE]) : rt->rtm_table;
    // Only a default route counts: a blackhole for ::/1 has prefix length 1 and is passed over.
    if (rt_table != table || rt->rtm_type != RTN_BLACKHOLE || rt->rtm_dst_len != 0) return {};
    // A route without an output interface gets 0, which matches no link because kernel indexes
    // start at 1.
    int oif = tb[RTA_OIF] ? static_cast<int>(mnl_attr_get_u32(tb[RTA_OIF])) : 0;
    for (const auto& link : *links) {
      if (link.index == oif) found = true;
    }
    return {};
  });
  if (!r) return base::Fail(r.error());
  return found;
}

// Tries every link that owned accepts, even after a failure, and keeps only the first error to
// report.
base::Result<std::vector<std::string>> DeleteLinks(const std::function<bool(std::string_view)>& owned) {
  auto sock = OpenRoute();
  if (!sock) return base::Fail(sock.error());
  auto links = ListLinks(*sock);
  if (!links) return base::Fail(links.error());
  std::vector<std::string> deleted;
  base::Error first;
  for (const auto& l : *links) {
    if (!owned(l.name)) continue;
    MessageBuffer buf;
    auto [nlh, ifi] = NewRequest<ifinfomsg>(buf, RTM_DELLINK);
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = l.index;
    // ENODEV means the link went away after it was listed, as when deleting one end of a virtual
    // pair takes the other with it. It is neither an error nor added to the deleted names.
    auto r = sock->Ack(nlh);
    if (r) {
      deleted.push_back(l.name);
    } else if (base::ErrnoOf(r.error()) != ENODEV && !first) {
      first = base::Wrap(r.error(), "delete link " + l.name);
    }
  }
  // An error does not mean that nothing was deleted: other links may be gone, and their names are
  // not returned.
  if (first) return base::Fail(first);
  return deleted;
}

}  // namespace netctl
