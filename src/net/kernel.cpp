// The monitor's view of the kernel: rtnetlink dumps and route-change notifications, the
// wireless statistics file, and nl80211 for the SSID of a Wi-Fi interface.
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/nl80211.h>
#include <linux/rtnetlink.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/unique_fd.h"
#include "net/net.h"
#include "net/wifi_ie.h"
#include "netctl/netlink.h"

namespace net {

namespace {

// Takes over a netlink socket already bound to the wanted groups and closes it when destroyed.
// Notifications queue in the socket between calls to Next, so a change that comes while the caller
// is busy is reported by the next call.
class KernelRouteWatch final : public Host::RouteWatch {
 public:
  explicit KernelRouteWatch(mnl_socket* nl) : nl_(nl) {}
  ~KernelRouteWatch() override { mnl_socket_close(nl_); }

  // Reports that something changed, not what: the received datagram is read and never parsed, so
  // the caller has to dump links and routes again. A burst of queued datagrams gives one true for
  // each.
  bool Next(const base::Context& ctx) override {
    // The end of ctx wakes the poll through an eventfd.
    base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return false;
    const int wfd = wake.Get();
    // The eventfd stays readable once written, so a ctx that ends just before poll still wakes it.
    uint64_t id = ctx.OnDone([wfd] {
      uint64_t one = 1;
      (void)!::write(wfd, &one, sizeof(one));
    });
    bool changed = false;
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    while (!ctx.Done()) {
      pollfd fds[2] = {{mnl_socket_get_fd(nl_), POLLIN, 0}, {wfd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) break;
      ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == ENOBUFS) {  // an overrun still means something changed
          changed = errno == ENOBUFS;
          if (changed) break;
          continue;
        }
        break;
      }
      changed = true;
      break;
    }
    // Unregistered before wake closes the descriptor at return, since the callback writes to that
    // number.
    ctx.RemoveOnDone(id);
    return changed && !ctx.Done();
  }

 private:
  mnl_socket* nl_;
};

// Keeps no state: each rtnetlink query opens its own socket and reads a full dump, so two calls
// may see different moments.
class KernelHostImpl final : public Host {
 public:
  base::Result<std::vector<Link>> Links() override {
    auto sock = netctl::Socket::Open(NETLINK_ROUTE);
    if (!sock) return base::Fail(sock.error());
    netctl::MessageBuffer buf;
    auto [nlh, ifi] = netctl::NewRequest<ifinfomsg>(buf, RTM_GETLINK);
    ifi->ifi_family = AF_UNSPEC;
    std::vector<Link> links;
    auto r = sock->Dump(nlh, [&](const nlmsghdr* m) -> base::Result<void> {
      const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(m));
      // The table has one slot per attribute type and is null where the kernel sent none; the Link
      // then keeps its default, such as -1 for netns_id.
      auto tb = netctl::ParseAttrs<IFLA_MAX + 1>(m, sizeof(ifinfomsg));
      Link l;
      l.index = info->ifi_index;
      l.flags = info->ifi_flags;
      if (tb[IFLA_IFNAME]) l.name = mnl_attr_get_str(tb[IFLA_IFNAME]);
      if (tb[IFLA_MTU]) l.mtu = static_cast<int>(mnl_attr_get_u32(tb[IFLA_MTU]));
      if (tb[IFLA_TXQLEN]) l.tx_qlen = mnl_attr_get_u32(tb[IFLA_TXQLEN]);
      if (tb[IFLA_LINK_NETNSID]) l.netns_id = static_cast<int32_t>(mnl_attr_get_u32(tb[IFLA_LINK_NETNSID]));
      if (tb[IFLA_PROMISCUITY]) l.promisc = mnl_attr_get_u32(tb[IFLA_PROMISCUITY]);
      if (tb[IFLA_OPERSTATE]) l.oper_state = mnl_attr_get_u8(tb[IFLA_OPERSTATE]);
      if (tb[IFLA_LINKINFO]) {
        const nlattr* nest = tb[IFLA_LINKINFO];
        const auto* a = static_cast<const nlattr*>(mnl_attr_get_payload(nest));
        const char* end = reinterpret_cast<const char*>(nest) + nest->nla_len;
        while (mnl_attr_ok(a, static_cast<int>(end - reinterpret_cast<const char*>(a)))) {
          // Without this attribute kind stays "", which is how a plain device is told from the
          // others.
          if (mnl_attr_get_type(a) == IFLA_INFO_KIND) l.kind = mnl_attr_get_str(a);
          a = mnl_attr_next(a);
        }
      }
      links.push_back(std::move(l));
      return {};
    });
    if (!r) return base::Fail(r.error());
    return links;
  }

  base::Result<std::vector<Route>> Routes() override {
    auto sock = netctl::Socket::Open(NETLINK_ROUTE);
    if (!sock) return base::Fail(sock.error());
    netctl::MessageBuffer buf;
    auto [nlh, rtm] = netctl::NewRequest<rtmsg>(buf, RTM_GETROUTE);
    rtm->rtm_family = AF_UNSPEC;
    std::vector<Route> routes;
    auto r = sock->Dump(nlh, [&](const nlmsghdr* m) -> base::Result<void> {
      const auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
      auto tb = netctl::ParseAttrs<RTA_MAX + 1>(m, sizeof(rtmsg));
      // rtm_table is one byte, so the id of a table above 255, say 1000, is only whole in
      // RTA_TABLE.
      uint32_t table = tb[RTA_TABLE] ? mnl_attr_get_u32(tb[RTA_TABLE]) : rt->rtm_table;
      if (table != RT_TABLE_MAIN || rt->rtm_type != RTN_UNICAST) return {};
      if (rt->rtm_family != AF_INET && rt->rtm_family != AF_INET6) return {};
      const size_t len = rt->rtm_family == AF_INET ? 4 : 16;
      std::array<uint8_t, 16> dst{};
      if (tb[RTA_DST]) {
        if (mnl_attr_get_payload_len(tb[RTA_DST]) != len) return {};
        std::memcpy(dst.data(), mnl_attr_get_payload(tb[RTA_DST]), len);
      }
      base::IPPrefix prefix(base::IPAddr::FromSlice(std::span<const uint8_t>(dst.data(), len)), rt->rtm_dst_len);
      if (!prefix.IsValid()) return {};
      const uint32_t metric = tb[RTA_PRIORITY] ? mnl_attr_get_u32(tb[RTA_PRIORITY]) : 0;
      if (tb[RTA_OIF]) routes.push_back({static_cast<int>(mnl_attr_get_u32(tb[RTA_OIF])), prefix, metric});
      // A route over several next hops: each hop's link carries it.
      if (tb[RTA_MULTIPATH]) {
        const nlattr* mp = tb[RTA_MULTIPATH];
        const auto* at = static_cast<const char*>(mnl_attr_get_payload(mp));
        const char* end = at + mnl_attr_get_payload_len(mp);
        while (static_cast<size_t>(end - at) >= sizeof(rtnexthop)) {
          const auto* hop = reinterpret_cast<const rtnexthop*>(at);
          // A length below the header's size could keep the loop from advancing, and one beyond
          // end would read past the attribute; both end the walk and keep the hops already added.
          if (hop->rtnh_len < sizeof(rtnexthop) || hop->rtnh_len > end - at) break;
          // Two hops through links 2 and 3 give two Routes with the same prefix and metric, so
          // either link can qualify.
          routes.push_back({hop->rtnh_ifindex, prefix, metric});
          at += RTNH_ALIGN(hop->rtnh_len);
        }
      }
      return {};
    });
    if (!r) return base::Fail(r.error());
    return routes;
  }

  base::Result<std::vector<base::IPAddr>> Addrs4(int index) override {
    auto sock = netctl::Socket::Open(NETLINK_ROUTE);
    if (!sock) return base::Fail(sock.error());
    netctl::MessageBuffer buf;
    auto [nlh, ifa] = netctl::NewRequest<ifaddrmsg>(buf, RTM_GETADDR);
    ifa->ifa_family = AF_INET;
    std::vector<base::IPAddr> out;
    auto r = sock->Dump(nlh, [&](const nlmsghdr* m) -> base::Result<void> {
      const auto* a = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(m));
      if (static_cast<int>(a->ifa_index) != index || a->ifa_family != AF_INET) return {};
      auto tb = netctl::ParseAttrs<IFA_MAX + 1>(m, sizeof(ifaddrmsg));
      // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL the host's own,
      // hence the preference.
      const nlattr* at = tb[IFA_LOCAL] ? tb[IFA_LOCAL] : tb[IFA_ADDRESS];
      // Fails the whole query instead of skipping the entry: LocalNetworkIP4Private must not judge
      // a list with an address missing.
      if (!at || mnl_attr_get_payload_len(at) != 4) return base::Fail(base::NewError("unreadable interface address"));
      in_addr in;
      std::memcpy(&in, mnl_attr_get_payload(at), 4);
      out.push_back(base::IPAddr::FromInAddr(in));
      return {};
    });
    if (!r) return base::Fail(r.error());
    return out;
  }

  base::Result<std::string> Wireless() override {
    std::ifstream in("/proc/net/wireless");
    if (!in) return base::Fail(base::ErrnoError(errno, "open /proc/net/wireless"));
    std::string text;
    std::string line;
    // Bounded: one line per interface.
    for (int n = 0; n < 4096 && std::getline(in, line); ++n) text += line + "\n";
    return text;
  }

  base::Result<std::optional<std::string>> SSID(const std::string& name) override { return WifiSSID(name); }

  base::Result<std::unique_ptr<RouteWatch>> WatchRoutes() override {
    mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (!nl) return base::Fail(base::ErrnoError(errno, "netlink socket"));
    // Links too: the kernel drops a link's IPv4 routes when it goes down without a word about them.
    if (mnl_socket_bind(nl, RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE, MNL_SOCKET_AUTOPID) < 0) {
      // Saved first, as closing the socket may overwrite errno.
      int err = errno;
      mnl_socket_close(nl);
      return base::Fail(base::ErrnoError(err, "netlink bind"));
    }
    return std::unique_ptr<RouteWatch>(std::make_unique<KernelRouteWatch>(nl));
  }
};

}  // namespace

std::shared_ptr<Host> KernelHost() { return std::make_shared<KernelHostImpl>(); }

// --- nl80211 ----------------------------------------------------------------------------------

namespace {

// Frees the libnl socket on every return path of WifiSSID; freeing also closes its connection.
struct NlSock {
  nl_sock* s = nullptr;
  ~NlSock() {
    if (s) nl_socket_free(s);
  }
};

// Carries the question into OnInterface and the answer out: name is set before the dump, index
// stays empty unless an interface matches.
struct Interfaces {
  std::string name;
  std::optional<int> index;
};

int OnInterface(nl_msg* msg, void* arg) {
  auto* want = static_cast<Interfaces*>(arg);
  nlattr* tb[NL80211_ATTR_MAX + 1] = {};
  auto* gnlh = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
  nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr);
  // Wireless devices without a network interface are listed without name and index, so both are
  // checked before use.
  if (tb[NL80211_ATTR_IFNAME] && tb[NL80211_ATTR_IFINDEX] && want->name == nla_get_string(tb[NL80211_ATTR_IFNAME])) {
    want->index = static_cast<int>(nla_get_u32(tb[NL80211_ATTR_IFINDEX]));  // the last match wins
  }
  return NL_OK;
}

// Runs for each scan entry in the dump and writes the SSID only for the network in use. Entries it
// cannot use return NL_OK, which lets the dump carry on to the next.
int OnBSS(nl_msg* msg, void* arg) {
  auto* ssid = static_cast<std::optional<std::string>*>(arg);
  nlattr* tb[NL80211_ATTR_MAX + 1] = {};
  auto* gnlh = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(msg)));
  nla_parse(tb, NL80211_ATTR_MAX, genlmsg_attrdata(gnlh, 0), genlmsg_attrlen(gnlh, 0), nullptr);
  if (!tb[NL80211_ATTR_BSS]) return NL_OK;
  nlattr* bss[NL80211_BSS_MAX + 1] = {};
  if (nla_parse_nested(bss, NL80211_BSS_MAX, tb[NL80211_ATTR_BSS], nullptr) != 0) return NL_OK;
  // The kernel sets a status only on the entry the interface is using; other networks in range
  // lack it and stop here.
  if (!bss[NL80211_BSS_STATUS] || !bss[NL80211_BSS_INFORMATION_ELEMENTS]) return NL_OK;
  uint32_t status = nla_get_u32(bss[NL80211_BSS_STATUS]);
  if (status != NL80211_BSS_STATUS_ASSOCIATED && status != NL80211_BSS_STATUS_IBSS_JOINED) return NL_OK;
  const auto* ies = static_cast<const uint8_t*>(nla_data(bss[NL80211_BSS_INFORMATION_ELEMENTS]));
  if (auto s = SSIDFromIEs(std::span(ies, static_cast<size_t>(nla_len(bss[NL80211_BSS_INFORMATION_ELEMENTS]))))) {
    *ssid = *s;
  }
  return NL_OK;
}

// Sends one dump request and runs cb on each reply before returning, so arg may point at the
// caller's locals. The callback is set on the socket for each call, which lets WifiSSID use one
// socket for two dumps with different handlers.
base::Result<void> Dump(nl_sock* s, int family, uint8_t cmd, int ifindex, nl_recvmsg_msg_cb_t cb, void* arg) {
  nl_msg* msg = nlmsg_alloc();
  if (!msg) return base::Fail(base::NewError("nl80211: out of memory"));
  genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, NLM_F_DUMP, cmd, 0);
  // An index of 0 leaves the attribute out and asks about every interface.
  if (ifindex > 0) nla_put_u32(msg, NL80211_ATTR_IFINDEX, static_cast<uint32_t>(ifindex));
  nl_socket_modify_cb(s, NL_CB_VALID, NL_CB_CUSTOM, cb, arg);
  int err = nl_send_auto(s, msg);
  // Freed before err is looked at, so the message is released whether or not the send worked.
  nlmsg_free(msg);
  if (err < 0) return base::Fail(base::Errorf("nl80211: {}", nl_geterror(err)));
  err = nl_recvmsgs_default(s);
  if (err < 0) return base::Fail(base::Errorf("nl80211: {}", nl_geterror(err)));
  return {};
}

}  // namespace

// Works in two dumps over one socket, because scan results are asked for by interface index and
// only the name is known. The scan dump reads results the kernel already holds and starts no scan.
base::Result<std::optional<std::string>> WifiSSID(const std::string& name) {
  NlSock s{nl_socket_alloc()};
  if (!s.s) return base::Fail(base::NewError("nl80211: out of memory"));
  if (int err = genl_connect(s.s); err < 0) return base::Fail(base::Errorf("nl80211: {}", nl_geterror(err)));
  int family = genl_ctrl_resolve(s.s, "nl80211");
  if (family < 0) return base::Fail(base::Errorf("nl80211: {}", nl_geterror(family)));
  Interfaces want{name, std::nullopt};
  if (auto r = Dump(s.s, family, NL80211_CMD_GET_INTERFACE, 0, OnInterface, &want); !r) return base::Fail(r.error());
  if (!want.index) return std::optional<std::string>();
  std::optional<std::string> ssid;
  if (auto r = Dump(s.s, family, NL80211_CMD_GET_SCAN, *want.index, OnBSS, &ssid); !r) return base::Fail(r.error());
  return std::optional<std::string>(ssid.value_or(""));
}

}  // namespace net
