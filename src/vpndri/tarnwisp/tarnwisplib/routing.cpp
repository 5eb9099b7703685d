// The policy-routing hooks.
//
// Neither rule carries a priority, so the kernel numbers each just ahead of the lowest non-zero
// one present: the mark rule lands at 32765 and the main-table rule, added after it, at 32764 and
// is consulted first. A lookup tries the main table without its default route, and what no more
// specific route covers goes to table 51820, unless it carries mark 51820: the engine marks its
// own UDP traffic and route queries so, which keeps them out of the tunnel.
//
// The kernel does not see a repeated rule without a priority as existing, and the route hook
// runs at every handshake of the connected peer; so each rule is added only when the rule table
// lacks it. The un-route hook deletes every copy, also those an earlier connection left.
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>

#include "netctl/netlink.h"
#include "vpndri/tarnwisp/tarnwisplib/rtnl.h"
#include "vpndri/tarnwisp/tarnwisplib/tarnwisplib.h"

namespace vpndri::tarnwisp::tarnwisplib {

namespace {

// More copies than this of one rule are not ours to remove one at a time forever.
constexpr int kMaxRuleCopies = 4096;

base::Result<bool> RuleExists(netctl::Socket& sock, RuleKind kind) {
  netctl::MessageBuffer buf;
  Bytes msg = RuleDumpMessage(0);
  std::memcpy(buf.data(), msg.data(), msg.size());
  bool found = false;
  auto r = sock.Dump(reinterpret_cast<nlmsghdr*>(buf.data()), [&](const nlmsghdr* m) -> base::Result<void> {
    if (IsRule(reinterpret_cast<const uint8_t*>(m), m->nlmsg_len, kind)) found = true;
    return {};
  });
  if (!r) return base::Fail(r.error());
  return found;
}

base::Result<void> AddRuleOnce(netctl::Socket& sock, RuleKind kind) {
  auto exists = RuleExists(sock, kind);
  if (!exists) return base::Fail(exists.error());
  if (*exists) return {};
  return Exchange(sock, RuleMessage(true, kind, 0));
}

// Deletes the rule until none is left.
base::Result<void> DeleteRuleCopies(netctl::Socket& sock, RuleKind kind) {
  for (int i = 0; i < kMaxRuleCopies; ++i) {
    auto r = Exchange(sock, RuleMessage(false, kind, 0));
    if (!r) {
      if (base::ErrnoOf(r.error()) == ENOENT) return {};
      return r;
    }
  }
  return base::Fail(base::NewError("too many copies of a routing rule"));
}

base::Result<void> RouteWithFWMark(Device& dev, const PeerConfig&) {
  auto link = dev.VirtDevice();
  if (!link) return base::Fail(link.error());
  auto sock = netctl::Socket::Open(NETLINK_ROUTE);
  if (!sock) return base::Fail(sock.error());
  base::Error first;
  auto note = [&](const base::Result<void>& r) {
    if (!r && base::ErrnoOf(r.error()) != EEXIST && !first) first = r.error();
  };
  note(Exchange(*sock, DefaultRouteMessage(true, link->index, 0)));
  note(AddRuleOnce(*sock, RuleKind::NotMark));
  note(AddRuleOnce(*sock, RuleKind::MainSuppress));
  if (first) return base::Fail(first);
  return {};
}

base::Result<void> UnrouteWithFWMark(Device& dev, const PeerConfig&) {
  auto link = dev.VirtDevice();
  if (!link) return base::Fail(link.error());
  auto sock = netctl::Socket::Open(NETLINK_ROUTE);
  if (!sock) return base::Fail(sock.error());
  if (auto r = DeleteRuleCopies(*sock, RuleKind::NotMark); !r) return r;
  if (auto r = DeleteRuleCopies(*sock, RuleKind::MainSuppress); !r) return r;
  // The route is added only once the peer has connected: after a tunnel that never came up it is
  // not there, and the kernel answers ESRCH ("No such process").
  if (auto r = Exchange(*sock, DefaultRouteMessage(false, link->index, 0)); !r) {
    return base::Fail(base::Wrap(r.error(), "delete the tunnel's default route"));
  }
  return {};
}

}  // namespace

const RoutingHooks FWMarkRouting = {RouteWithFWMark, UnrouteWithFWMark};

base::Result<void> RemoveFWMarkRules() {
  auto sock = netctl::Socket::Open(NETLINK_ROUTE);
  if (!sock) return base::Fail(sock.error());
  if (auto r = DeleteRuleCopies(*sock, RuleKind::NotMark); !r) return r;
  return DeleteRuleCopies(*sock, RuleKind::MainSuppress);
}

}  // namespace vpndri::tarnwisp::tarnwisplib
